#include "app_locale_controller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <string_view>
#include <system_error>

#include "app_strings.h"
#include "engine/support/durable_file.h"
#include "translation_tables.h"

namespace pelmar {

namespace {

const QString kLanguageKey = QStringLiteral("language");

// The language saved in the preferences file, when the file holds a supported one.
std::optional<QString> readSavedLanguage(const QString& path) {
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonValue language = document.object().value(kLanguageKey);
    if (!language.isString() || !AppLocaleController::isSupportedLanguage(language.toString())) {
        return std::nullopt;
    }
    return language.toString();
}

// Replaces the whole file with {"language": code}, atomically.
bool writeSavedLanguage(const QString& path, const QString& code) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return false;
    }
    const QByteArray json = QJsonDocument(QJsonObject{{kLanguageKey, code}}).toJson(QJsonDocument::Compact);
    try {
        durable_file::replace_file(QFile::encodeName(path).toStdString(),
                                   std::string_view(json.constData(), static_cast<std::size_t>(json.size())), 0644);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

AppLocaleController::AppLocaleController(SupportFolderProvider supportFolder, QObject* parent)
    : QObject(parent), m_supportFolder(std::move(supportFolder)) {}

AppLocaleController& AppLocaleController::instance() {
    // Never destroyed: views may still ask for the language while the process winds down.
    static AppLocaleController* controller = new AppLocaleController(&applicationSupportFolder);
    return *controller;
}

QString AppLocaleController::applicationSupportFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

bool AppLocaleController::isSupportedLanguage(const QString& code) {
    return code == u"en" || code == u"ko" || code == u"ja";
}

void AppLocaleController::setLanguageListener(std::function<void(const QString&)> listener) {
    m_languageListener = std::move(listener);
}

QCoro::Task<> AppLocaleController::initialize(QLocale systemLocale) {
    // Load the string tables now, before the first screen asks for a text.
    StringCatalog::builtIn();

    const QString system = canonicalLanguageCode(systemLocale);
    m_locale = isSupportedLanguage(system) ? system : QStringLiteral("en");

    const QString folder = m_supportFolder ? m_supportFolder() : QString();
    if (folder.isEmpty()) {
        co_return;
    }
    m_preferencesFile = QDir(folder).filePath(kPreferencesFileName);
    if (const std::optional<QString> saved = readSavedLanguage(*m_preferencesFile)) {
        m_locale = *saved;
    }
    co_return;
}

QCoro::Task<> AppLocaleController::setLanguage(QString code) {
    if (!isSupportedLanguage(code) || code == m_locale) {
        co_return;
    }
    m_locale = code;
    if (m_languageListener) {
        m_languageListener(code);
    }
    emit localeChanged(code);
    if (m_preferencesFile) {
        // A failed write is not reported: the language stays in effect for this run.
        writeSavedLanguage(*m_preferencesFile, code);
    }
    co_return;
}

}  // namespace pelmar
