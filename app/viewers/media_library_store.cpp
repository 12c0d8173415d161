/*
 * Reads, keeps and writes the photo library's preferences file. load and parse build a store from
 * the JSON text, falling back to an empty store on any type error. shared hands every caller for
 * one folder the same store. Each change (a capture date, a favourite toggle, new settings)
 * updates memory, then save writes the whole toJson text over the file. The store remembers the
 * order capture-date keys were added in, and the file lists them in that order.
 */
#include "viewers/media_library_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <cmath>
#include <string_view>
#include <system_error>

#include "common/json_reader.h"
#include "engine/support/durable_file.h"

namespace pelmar {
namespace {

// A member that may be absent or null (then `empty`), else must have the expected type.
QJsonValue memberOr(const QJsonObject& object, const char* key, const QJsonValue& empty) {
    // Absent and null both yield `empty`, so a file without a section reads like one with an empty
    // section. The caller still checks the type.
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isUndefined() || value.isNull() ? empty : value;
}

}  // namespace

QString MediaLibraryStore::filePath(const QString& supportFolder) {
    return supportFolder + QLatin1Char('/') + QLatin1String(kFileName);
}

QCoro::Task<MediaLibraryStore> MediaLibraryStore::load(QString supportFolder) {
    const QString path = filePath(supportFolder);
    QFile file(path);
    // A missing or unreadable file is not an error. A fresh store is returned, and its first save
    // creates the file.
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) {
        MediaLibraryStore defaults(path);
        co_return defaults;
    }
    const QByteArray text = file.readAll();
    MediaLibraryStore store = parse(path, text);
    co_return store;
}

QCoro::Task<std::shared_ptr<MediaLibraryStore>> MediaLibraryStore::shared(QString supportFolder) {
    // Stores are only touched on the UI thread; a load runs to its end without suspending, so two
    // grids opening at once still find one store.
    static QHash<QString, std::shared_ptr<MediaLibraryStore>> stores;
    const QString path = filePath(supportFolder);
    if (const auto found = stores.constFind(path); found != stores.constEnd()) {
        co_return *found;
    }
    auto loading = load(supportFolder);
    auto store = std::make_shared<MediaLibraryStore>(co_await std::move(loading));
    // Looked up again after the await, in case another caller's load for the same path finished
    // first. Then that store is returned and this copy is discarded, so both callers share one.
    if (const auto found = stores.constFind(path); found != stores.constEnd()) {
        co_return *found;
    }
    stores.insert(path, store);
    co_return store;
}

MediaLibraryStore MediaLibraryStore::parse(QString path, const QByteArray& text) {
    MediaLibraryStore store(path);
    try {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            throw JsonTypeError(QStringLiteral("the file does not hold a JSON object"));
        }
        const QJsonObject top = document.object();

        const QJsonValue settings = memberOr(top, "settings", QJsonObject());
        if (!settings.isObject()) {
            throw JsonTypeError(QStringLiteral("\"settings\" must be an object"));
        }
        store.m_settings = MediaPrivacySettings::fromJson(settings.toObject());

        const QJsonValue favorites = memberOr(top, "favorites", QJsonArray());
        if (!favorites.isArray()) {
            throw JsonTypeError(QStringLiteral("\"favorites\" must be a list"));
        }
        for (const QJsonValue& item : favorites.toArray()) {
            // Non-string entries are skipped rather than failing the file, and duplicates are kept
            // once, so a single removeOne in toggleFavorite clears a key.
            if (item.isString() && !store.m_favorites.contains(item.toString())) {
                store.m_favorites.append(item.toString());
            }
        }

        const QJsonValue dates = memberOr(top, "capturedDates", QJsonObject());
        if (!dates.isObject()) {
            throw JsonTypeError(QStringLiteral("\"capturedDates\" must be an object"));
        }
        const QJsonObject dateObject = dates.toObject();
        // QJsonObject iterates its keys in sorted order, so after a load the key order is
        // alphabetical. Keys recorded later are appended after them.
        for (auto it = dateObject.begin(); it != dateObject.end(); ++it) {
            if (!it.value().isDouble()) {
                throw JsonTypeError(QStringLiteral("capture dates must be numbers"));
            }
            store.m_dateOrder.append(it.key());
            // Fractions are cut toward zero: 1700000000000.9 is stored as 1700000000000.
            store.m_dates.insert(it.key(), qint64(std::trunc(it.value().toDouble())));
        }
    } catch (const JsonTypeError&) {
        // Half a file is worse than none: a damaged file starts over from the defaults.
        return MediaLibraryStore(path);
    }
    return store;
}

std::optional<QDateTime> MediaLibraryStore::capturedAt(const QString& key) const {
    const auto found = m_dates.constFind(key);
    if (found == m_dates.constEnd()) {
        return std::nullopt;
    }
    return QDateTime::fromMSecsSinceEpoch(*found, Qt::LocalTime);
}

QCoro::Task<> MediaLibraryStore::recordCapturedAt(QString key, qint64 milliseconds) {
    if (milliseconds <= 0) {
        co_return;
    }
    const auto found = m_dates.constFind(key);
    if (found != m_dates.constEnd() && *found == milliseconds) {
        co_return;
    }
    // A new key goes to the end of the order. A changed time keeps its key where it was.
    if (found == m_dates.constEnd()) {
        m_dateOrder.append(key);
    }
    m_dates.insert(key, milliseconds);
    save();
}

QCoro::Task<> MediaLibraryStore::toggleFavorite(QString key) {
    // removeOne reports whether the key was there, so one call both tests and removes. An absent
    // key is appended as the newest favourite.
    if (!m_favorites.removeOne(key)) {
        m_favorites.append(key);
    }
    save();
    co_return;
}

QCoro::Task<> MediaLibraryStore::updateSettings(MediaPrivacySettings settings) {
    m_settings = settings;
    save();
    co_return;
}

QByteArray MediaLibraryStore::toJson() const {
    // QString's ordering compares UTF-16 code units, the order the file keeps its favourites in.
    QStringList sorted = m_favorites;
    // Only the copy is sorted. m_favorites keeps the order keys were added in, which favorites()
    // reports.
    std::sort(sorted.begin(), sorted.end());
    OrderedJson dates = OrderedJson::object();
    for (const QString& key : m_dateOrder) {
        // Every key in m_dateOrder is also in m_dates, since parse and recordCapturedAt fill both
        // together.
        dates.insert(key, m_dates.value(key));
    }
    return OrderedJson::object({{QStringLiteral("settings"), m_settings.toJson()},
                                {QStringLiteral("favorites"), OrderedJson::stringArray(sorted)},
                                {QStringLiteral("capturedDates"), dates}})
        .toJson();
}

void MediaLibraryStore::save() const {
    const QString folder = QFileInfo(m_path).absolutePath();
    // mkpath also succeeds when the folder already exists. A failure is reported before any text
    // is built.
    if (!QDir().mkpath(folder)) {
        throw MediaLibraryStoreError(
            QStringLiteral("The folder %1 could not be created.").arg(folder).toStdString());
    }
    const QByteArray text = toJson();
    try {
        // The ".part" name is fixed, so a copy left by a crash is simply overwritten by the next save;
        // the rename replaces the file in one step, so a reader never finds it missing or half written.
        durable_file::replace_file(QFile::encodeName(m_path).toStdString(),
                                   std::string_view(text.constData(), std::size_t(text.size())), 0644,
                                   QFile::encodeName(m_path + QStringLiteral(".part")).toStdString());
    } catch (const std::system_error& error) {
        // The system error's text is added to the path, so callers catch one exception type for
        // both kinds of failure.
        throw MediaLibraryStoreError(QStringLiteral("%1 could not be saved: %2")
                                         .arg(m_path, QString::fromLocal8Bit(error.what()))
                                         .toStdString());
    }
}

}  // namespace pelmar
