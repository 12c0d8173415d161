// A count with its noun, in the interface language: "1 folder", "3 folders".
#pragma once

#include <QString>

#include "l10n/app_strings.h"

namespace pelmar {

// The row "<key>One" for exactly one, where the main table has it, else the row `key`; "{count}"
// is filled with the number as the language writes it.
QString countedText(const AppStrings& strings, const QString& key, qint64 count);

}  // namespace pelmar
