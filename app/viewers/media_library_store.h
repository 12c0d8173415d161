// The remote photo library's per-user state, one JSON file in the support folder
// ("media_library_preferences.json"): the privacy and cache settings, the favourite photos and
// videos, and the capture dates their thumbnails reported. The process keeps one store per file that
// every library grid shares, so a favourite one grid saves is never dropped by another's save; every
// change is saved whole and renamed over the file in one step.
#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <stdexcept>

#include "viewers/media_library.h"

namespace pelmar {

// A save that failed; the change it carried stays in memory.
class MediaLibraryStoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class MediaLibraryStore {
  public:
    static constexpr const char* kFileName = "media_library_preferences.json";

    // "<supportFolder>/media_library_preferences.json".
    static QString filePath(const QString& supportFolder);
    // A missing, unreadable or malformed file (a value of a wrong type anywhere) gives the defaults,
    // no favourites and no capture dates.
    static QCoro::Task<MediaLibraryStore> load(QString supportFolder);
    // The process's one store of that folder's file, loaded on first use and kept from then on.
    static QCoro::Task<std::shared_ptr<MediaLibraryStore>> shared(QString supportFolder);

    const MediaPrivacySettings& settings() const { return m_settings; }
    bool isFavorite(const QString& key) const { return m_favorites.contains(key); }
    // The stored time as local date-time, or none.
    std::optional<QDateTime> capturedAt(const QString& key) const;
    // The favourites and capture-date keys in the order they were added.
    const QStringList& favorites() const { return m_favorites; }
    const QStringList& capturedDateKeys() const { return m_dateOrder; }
    const QString& path() const { return m_path; }

    // Stores and saves a positive time that differs from the stored one; anything else writes nothing.
    QCoro::Task<> recordCapturedAt(QString key, qint64 milliseconds);
    QCoro::Task<> toggleFavorite(QString key);
    QCoro::Task<> updateSettings(MediaPrivacySettings settings);

    // The whole file as it is saved.
    QByteArray toJson() const;

  private:
    explicit MediaLibraryStore(QString path) : m_path(std::move(path)) {}
    static MediaLibraryStore parse(QString path, const QByteArray& text);
    // Writes "<file>.part" and renames it over the file; throws `MediaLibraryStoreError`.
    void save() const;

    MediaPrivacySettings m_settings;
    QStringList m_favorites;
    QStringList m_dateOrder;
    QHash<QString, qint64> m_dates;
    QString m_path;
};

}  // namespace pelmar
