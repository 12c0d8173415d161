// The texts of the sharing screens: each is an English and Korean pair chosen by the interface
// language (the pair's English text is then shown through the l10n tables, so Japanese finds its
// row too), and the labels of share roles and permission keys.
#pragma once

#include <QString>

#include "api/shared_folder.h"

namespace pelmar {

// The Korean text when the interface language is Korean, else the English one.
QString shareText(const QString& english, const QString& korean);
// "Read only", "Submit only", "Read and upload", "Read and write", "Administrator".
QString shareRoleLabel(ShareRole role);
// The invitation dialog's label of a permission key ("View file list and files" for "canView").
QString sharePermissionLabel(const QString& key);

}  // namespace pelmar
