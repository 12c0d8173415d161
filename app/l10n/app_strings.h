// The interface texts of one language, by key or by literal.
#pragma once

#include <QHash>
#include <QLocale>
#include <QString>

namespace pelmar {

// The language code of a locale with deprecated codes replaced by their current ones ("iw" reads
// "he"); "C" for the C locale.
QString canonicalLanguageCode(const QLocale& locale);

class AppStrings {
  public:
    explicit AppStrings(QString language) : m_language(std::move(language)) {}

    // The strings of a locale's language. Any language is accepted; unknown ones fall back to
    // English for keys and leave literals as they are.
    static AppStrings of(const QLocale& locale) { return AppStrings(canonicalLanguageCode(locale)); }
    // The strings of the current interface language (`AppLocaleController::instance`).
    static AppStrings current();

    const QString& language() const { return m_language; }

    // The text of `key` (English when this language lacks it, the key itself when English does too)
    // with every "{name}" of `values` filled in.
    QString text(const QString& key, const QHash<QString, QString>& values = {}) const;
    // `text`, an interface text in English, Korean or Japanese, shown in this language.
    QString literal(const QString& text) const;

  private:
    QString m_language;
};

}  // namespace pelmar
