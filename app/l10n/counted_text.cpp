/*
 * Counts with their noun: the row "<key>One" when the count is exactly one, else `key`, with
 * "{count}" filled in.
 */
#include "l10n/counted_text.h"

#include <QLocale>

#include "l10n/translation_tables.h"

namespace pelmar {

QString countedText(const AppStrings& strings, const QString& key, qint64 count) {
    const QString one = key + QStringLiteral("One");
    // Only the English column is checked, so count 1 with English "folderCountOne" picks that row
    // in every language.
    const bool singular =
        count == 1 && StringCatalog::builtIn().mainTable().text(QStringLiteral("en"), one).has_value();
    return strings.text(singular ? one : key,
                        {{QStringLiteral("count"), QLocale(strings.language()).toString(count)}});
}

}  // namespace pelmar
