// Whether the active connection costs money per byte, as NetworkManager reports it.
#pragma once

namespace pelmar::host::platform {

// True when NetworkManager says the connection is metered, for certain or by its guess. False
// when it says otherwise, or when no NetworkManager answers on the system bus.
bool isNetworkMetered();

}  // namespace pelmar::host::platform
