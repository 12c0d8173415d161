// Starting the program when the user logs in, through an XDG autostart entry
// (<config>/autostart/pelmar.desktop) that runs the program with "--background".
#pragma once

#include <QString>

namespace pelmar::host::platform {

class AutoStartEntry {
  public:
    // `configFolder` is the user's configuration folder (XDG_CONFIG_HOME); `programPath` the
    // program that the entry starts.
    AutoStartEntry(QString configFolder, QString programPath);
    static AutoStartEntry forCurrentUser();

    QString entryPath() const;

    // True when the entry is there and the desktop has not been told to skip it.
    bool IsAutoStartEnabled() const;
    // Writes or removes the entry; removing an entry that is not there succeeds.
    bool SetAutoStartEnabled(bool enabled) const;

    // The entry's Exec value: the program quoted and escaped as desktop entries require, then
    // " --background".
    static QString execLine(const QString& programPath);

  private:
    QString m_configFolder;
    QString m_programPath;
};

}  // namespace pelmar::host::platform
