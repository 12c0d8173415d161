// What the session asks of the computer it runs on: its name and versions for the device
// registration, and the connection it is on for the network report. Tests set their own answers.
#pragma once

#include <QSet>
#include <QString>
#include <functional>
#include <optional>

namespace pelmar {

enum class NetworkConnectionKind { wifi, mobile, ethernet, none, other };

struct SessionPlatform {
    std::function<QString()> hostName;
    // The operating system's version text, as people read it.
    std::function<QString()> osVersion;
    // This program's version.
    std::function<QString()> appVersion;
    // The kinds of the connections the computer is on now; `none` when it has none.
    std::function<QSet<NetworkConnectionKind>()> connectionKinds;
    // The name of the Wi-Fi network in use, or none when it is unknown.
    std::function<std::optional<QString>()> wifiName;

    // The answers of this computer: its host name, its system's pretty name, the build's version, the
    // network information backend's medium and reachability, and the Wi-Fi name from NetworkManager.
    static SessionPlatform system();
};

}  // namespace pelmar
