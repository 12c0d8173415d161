// Opening, opening with a chosen application and printing a local document, for "openFile",
// "openFileWith" and "printFile".
//
// Paths arrive from the application and, through it, from other devices, so nothing that would
// run code is handed to the desktop: programs, scripts and desktop entries are refused, whatever
// their name says.
#pragma once

#include <QString>

namespace pelmar::host::platform {

// What the desktop does with a document once it has been checked.
class DesktopShell {
  public:
    virtual ~DesktopShell() = default;
    // Opens with the user's default application for the file (a folder opens in the file manager).
    virtual bool open(const QString& path) = 0;
    // Lets the user choose the application.
    virtual bool openWith(const QString& path) = 0;
    virtual bool print(const QString& path) = 0;
};

// The desktop's handlers: xdg-open through Qt, the desktop portal's chooser (the default
// application where no portal answers) and `lp` started with an argument list.
class SystemDesktopShell final : public DesktopShell {
  public:
    bool open(const QString& path) override;
    bool openWith(const QString& path) override;
    bool print(const QString& path) override;
};

enum class DocumentVerb { Open, OpenWith, Print };

// A program, a script or a desktop entry, judged by its name and by its content.
bool isRunnableFile(const QString& path);
// A type that the print system takes as it is: PDF, PostScript, plain text and pictures.
bool isPrintableFile(const QString& path);

// Checks the path and passes it to the shell: false for a missing path, a runnable file, a folder
// or unprintable type given to print, or a shell that fails.
bool runDocumentVerb(DesktopShell& shell, DocumentVerb verb, const QString& path);

}  // namespace pelmar::host::platform
