#include "app_strings.h"

#include "app_locale_controller.h"
#include "translation_tables.h"

namespace pelmar {

QString canonicalLanguageCode(const QLocale& locale) {
    // QLocale resolves deprecated codes to their languages, so the code it gives back is current.
    return QLocale::languageToCode(locale.language());
}

AppStrings AppStrings::current() {
    return AppStrings(AppLocaleController::instance().locale());
}

QString AppStrings::text(const QString& key, const QHash<QString, QString>& values) const {
    return StringCatalog::builtIn().text(m_language, key, values);
}

QString AppStrings::literal(const QString& text) const {
    return StringCatalog::builtIn().literal(m_language, text);
}

}  // namespace pelmar
