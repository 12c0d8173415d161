/*
 * Keeps play positions in one JSON object per store file, keyed by relative path plus hash. load
 * and save both read the whole file again on every call. save merges the new key into what it read
 * and writes the result through QSaveFile, so other keys survive. The two subclasses differ only
 * in file name and near-end margin.
 */
#include "viewers/play_history_store.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <stdexcept>

namespace pelmar {

namespace {

// A missing hash gives an empty suffix, so "a/b.mp4" without a hash becomes "a/b.mp4:", distinct
// from any hashed key.
QString keyOf(const QString& relativePath, const std::optional<QString>& hash) {
    return relativePath + u':' + hash.value_or(QString());
}

// Any open or parse failure, or a top-level array, yields an empty object, so load returns zero
// and save starts from an empty history.
QJsonObject readObject(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    return document.isObject() ? document.object() : QJsonObject();
}

}  // namespace

PlayHistoryStore::PlayHistoryStore(QString fileName, std::chrono::milliseconds nearEndMargin, QString folder)
    : m_fileName(std::move(fileName)), m_margin(nearEndMargin), m_folder(std::move(folder)) {}

QString PlayHistoryStore::filePath() const {
    const QString folder = m_folder.isEmpty()
                               ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                               : m_folder;
    return folder + u'/' + m_fileName;
}

std::chrono::milliseconds PlayHistoryStore::load(const QString& relativePath,
                                                 const std::optional<QString>& hash) const {
    const QJsonValue value = readObject(filePath()).value(keyOf(relativePath, hash));
    // Stored numbers are read as doubles and truncated to whole milliseconds. A string or a
    // missing key gives 0.
    return value.isDouble() ? std::chrono::milliseconds(qint64(value.toDouble())) : std::chrono::milliseconds(0);
}

void PlayHistoryStore::save(const QString& relativePath, const std::optional<QString>& hash,
                            std::chrono::milliseconds position, std::chrono::milliseconds duration) const {
    const QString path = filePath();
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        throw std::runtime_error("The play history folder cannot be created.");
    }
    QJsonObject object = readObject(path);
    // Example: with a 20 s margin and a 600 000 ms video, any position from 580 000 ms on is
    // stored as 0, so the next open starts from the beginning. A zero duration never counts as
    // near the end.
    const bool nearEnd = duration.count() > 0 && position >= duration - m_margin;
    object.insert(keyOf(relativePath, hash), nearEnd ? qint64(0) : qint64(position.count()));
    // Written beside the file and renamed over it: the old history stays until the new one is whole.
    QSaveFile file(path);
    // The short-circuit order runs commit only after a successful open and write. Without a
    // commit, QSaveFile discards its temporary file and the old history stays.
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(object).toJson(QJsonDocument::Compact)) < 0 ||
        !file.commit()) {
        throw std::runtime_error("The play history cannot be written: " + file.errorString().toStdString());
    }
}

VideoPlayHistoryStore::VideoPlayHistoryStore(QString folder)
    : PlayHistoryStore(QStringLiteral("video-play-history.json"), std::chrono::seconds(20), std::move(folder)) {}

MusicPlayHistoryStore::MusicPlayHistoryStore(QString folder)
    : PlayHistoryStore(QStringLiteral("music-play-history.json"), std::chrono::seconds(8), std::move(folder)) {}

}  // namespace pelmar
