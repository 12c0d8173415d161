// The interface language: chosen at start, changed from the settings, remembered across runs.
#pragma once

#include <QCoroTask>
#include <QLocale>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace pelmar {

class AppLocaleController : public QObject {
    Q_OBJECT

  public:
    // Gives the per-user support folder, or an empty text when there is none.
    using SupportFolderProvider = std::function<QString()>;

    static inline const QString kPreferencesFileName = QStringLiteral("pelmar-preferences.json");

    explicit AppLocaleController(SupportFolderProvider supportFolder, QObject* parent = nullptr);

    // The process-wide controller over the application's support folder.
    static AppLocaleController& instance();
    // `QStandardPaths::AppDataLocation` of the application ("dev.vora" / "pelmar").
    static QString applicationSupportFolder();
    // "en", "ko" or "ja".
    static bool isSupportedLanguage(const QString& code);

    // The current interface language, "en" until `initialize` has run.
    const QString& locale() const { return m_locale; }
    // The preferences file, known once `initialize` found a support folder.
    const std::optional<QString>& preferencesFile() const { return m_preferencesFile; }

    // Called with the new language on every change, before `localeChanged`; the background sync
    // client registers itself here so that its tray texts follow the interface.
    void setLanguageListener(std::function<void(const QString&)> listener);

    // Takes the system language when it is English, Korean or Japanese (else English), then the
    // saved choice when the preferences file holds a supported one. Problems with the file are
    // ignored. Notifies no one: nothing is shown yet.
    QCoro::Task<> initialize(QLocale systemLocale = QLocale::system());
    // Switches to a supported language other than the current one, tells the listener and the
    // views, then stores the choice. Other codes are ignored; a failed write keeps the change for
    // this run.
    QCoro::Task<> setLanguage(QString code);

  signals:
    void localeChanged(const QString& locale);

  private:
    SupportFolderProvider m_supportFolder;
    QString m_locale = QStringLiteral("en");
    std::optional<QString> m_preferencesFile;
    std::function<void(const QString&)> m_languageListener;
};

}  // namespace pelmar
