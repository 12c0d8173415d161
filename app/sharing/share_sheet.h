// The system's share sheet: a text with a subject, and a file, handed to another program. On Linux
// this is `xdg-email`, which opens the user's mail program with them. Screens take the sheet as a
// function so that tests can see what would be shared.
#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <optional>

namespace pelmar {

struct ShareSheetRequest {
    QString subject;
    QString text;
    std::optional<QString> filePath;
    QString mimeType;  // of the file
};

// Completes when the sheet was opened; fails with a text for people when it could not be.
using ShareSheet = std::function<QCoro::Task<>(ShareSheetRequest)>;

// `xdg-email --subject S --body B [--attach F]`.
ShareSheet systemShareSheet();

}  // namespace pelmar
