// Where the user stopped each remote video and each remote track, per file version, so that opening
// the same file again continues there. One JSON object per player in the support folder: keys are
// "<relativePath>:<hash>", values whole milliseconds; keys and values of other writers survive a save.
//
// Every call reads the file; a save replaces it atomically (a crash leaves the old or the new file,
// never none) and runs to its end before the next one starts, so no update is lost.
#pragma once

#include <QString>
#include <chrono>
#include <optional>

namespace pelmar {

class PlayHistoryStore {
  public:
    // `folder` holds the file; by default the application support folder.
    PlayHistoryStore(QString fileName, std::chrono::milliseconds nearEndMargin, QString folder = {});

    // Zero when there is no file, it is unreadable or not an object, or the key is missing or holds
    // no number.
    std::chrono::milliseconds load(const QString& relativePath, const std::optional<QString>& hash) const;
    // Stores the position, or 0 when it lies within the margin of a positive duration. Fails with
    // std::runtime_error when the folder or the file cannot be written (the old file stays).
    void save(const QString& relativePath, const std::optional<QString>& hash,
              std::chrono::milliseconds position, std::chrono::milliseconds duration) const;

    QString filePath() const;

  private:
    QString m_fileName;
    std::chrono::milliseconds m_margin;
    QString m_folder;
};

// "video-play-history.json", 20 s from the end counts as finished.
class VideoPlayHistoryStore : public PlayHistoryStore {
  public:
    explicit VideoPlayHistoryStore(QString folder = {});
};

// "music-play-history.json", 8 s from the end counts as finished.
class MusicPlayHistoryStore : public PlayHistoryStore {
  public:
    explicit MusicPlayHistoryStore(QString folder = {});
};

}  // namespace pelmar
