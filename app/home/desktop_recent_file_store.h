// The local files that the user opened from the home window, newest first, kept in
// "desktop-recent-files.json" in the support folder so the dashboard can offer them again.
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>

namespace pelmar {

// True when a segment of the path is one of the application's own working folders: ".pelmar",
// anything starting with ".pelmar-" (trash, history, incoming uploads) or "pelmar-history", case
// ignored. "\" separates segments as "/" does.
bool isPelmarInternalPath(const QString& path);

struct DesktopRecentFileRecord {
    QString path;  // as it was opened
    QDateTime openedAt;

    bool operator==(const DesktopRecentFileRecord&) const = default;
};

class DesktopRecentFileStore {
  public:
    static constexpr int kMaximumRecords = 100;
    static inline const QString kFileName = QStringLiteral("desktop-recent-files.json");

    // `supportFolder` yields the folder that holds the file; it is asked on every operation.
    explicit DesktopRecentFileStore(std::function<QString()> supportFolder);

    QString filePath() const;

    // Newest first, at most 100, one per path. A missing, unreadable or malformed file reads as no
    // records.
    QList<DesktopRecentFileRecord> load() const;

    // Puts the path first, stamped now. Whole-file replacement: the old file stays as it was until the
    // new one is complete, and concurrent records (other windows, other processes) wait for each other
    // so that none is lost. Throws `std::runtime_error` when the file cannot be written.
    void record(const QString& path) const;
    // A file or folder was renamed or moved: its records, and those of the files inside it, take the
    // new path and keep their times. Written like `record`.
    void renamed(const QString& from, const QString& to) const;

  private:
    // Reads, changes and writes the list as one step for every writer of the file.
    void change(const std::function<void(QList<DesktopRecentFileRecord>&)>& edit) const;

    std::function<QString()> m_supportFolder;
};

}  // namespace pelmar
