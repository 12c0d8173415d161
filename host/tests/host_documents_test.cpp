// "openFile", "openFileWith" and "printFile": what reaches the desktop, and what never does.
#include "host_window.h"
#include "platform/document_actions.h"
#include "support/host_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace pelmar::host {
namespace {

using channel::MethodReply;
using platform::DocumentVerb;
using testing::HostHome;

// The bytes of a real ELF program; when /bin/true cannot be read this is an empty array.
QByteArray elfProgram() {
    QFile program(QStringLiteral("/bin/true"));
    return program.open(QIODevice::ReadOnly) ? program.readAll() : QByteArray();
}

// `opens` covers both "openFile" and "openFileWith"; `prints` covers "printFile".
struct DocumentCase {
    const char* name;
    QByteArray content;
    bool executableBit;
    bool opens;
    bool prints;
};

// Content decides as well as the name: ELF bytes in "harmless.pdf" and a desktop entry in
// "entry.txt" are refused, and ".DESKTOP" is refused whatever its case. Scripts are refused by
// suffix, by shebang or by interpreter, an executable bit alone does not refuse a PDF, and a
// ZIP-based ".docx" opens but does not print.
TEST(HostDocuments, DocumentsReachTheDesktopAndProgramsScriptsAndEntriesNever) {
    const DocumentCase cases[] = {
        {"report.pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", false, true, true},
        {"notes.txt", "plain words\n", false, true, true},
        {"photo.png", QByteArray::fromHex("89504e470d0a1a0a0000000d49484452"), false, true, true},
        {"letter.docx", QByteArray("PK\x03\x04", 4) + QByteArray(40, '\0'), false, true, false},
        // Documents on volumes that mark every file executable still open.
        {"mounted.pdf", "%PDF-1.4\n", true, true, true},
        {"tool", elfProgram(), true, false, false},
        {"harmless.pdf", elfProgram(), false, false, false},
        {"run.sh", "echo hi\n", false, false, false},
        {"script", "#!/bin/sh\necho hi\n", false, false, false},
        {"odd-interpreter", "#!/usr/bin/env something-unknown\nx\n", true, false, false},
        {"tool.py", "print('hi')\n", false, false, false},
        {"launcher.desktop", "[Desktop Entry]\nType=Application\nExec=xterm\n", false, false, false},
        {"Launcher.DESKTOP", "anything\n", false, false, false},
        {"entry.txt", "[Desktop Entry]\nType=Application\nExec=xterm\n", false, false, false},
        {"setup.exe", QByteArray("MZ\x90\x00", 4) + QByteArray(60, '\0'), false, false, false},
    };
    for (const DocumentCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home for each case, so the shell's requests come only from that case.
        HostHome home;
        const QString path = home.write(QStringLiteral("docs/%1").arg(QLatin1String(c.name)), c.content);
        ASSERT_FALSE(path.isEmpty());
        if (c.executableBit) {
            QFile::setPermissions(
                path, QFile::permissions(path) | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
        }
        HostWindow window(false, home.services(), testing::uniqueChannelName());
        const auto& channel = window.hostChannel();

        EXPECT_EQ(channel.invokeHost(QStringLiteral("openFile"), path).isSuccess(), c.opens);
        EXPECT_EQ(channel.invokeHost(QStringLiteral("openFileWith"), path).isSuccess(), c.opens);
        const MethodReply printed = channel.invokeHost(QStringLiteral("printFile"), path);
        EXPECT_EQ(printed.isSuccess(), c.prints);
        if (!c.prints) {
            EXPECT_EQ(printed.errorCode(), QStringLiteral("print_failed"));
        }

        // Expected order: Open, then OpenWith, then Print; a refused document leaves no request at
        // all.
        std::vector<DocumentVerb> expected;
        if (c.opens) {
            expected = {DocumentVerb::Open, DocumentVerb::OpenWith};
        }
        if (c.prints) {
            expected.push_back(DocumentVerb::Print);
        }
        ASSERT_EQ(home.shell->requests.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(home.shell->requests[i].verb, expected[i]);
            // The shell always receives the absolute path.
            EXPECT_EQ(home.shell->requests[i].path, QFileInfo(path).absoluteFilePath());
        }
    }
}

// The link's own name ends in ".pdf", but it points at a program, so it is refused before the
// desktop sees it.
TEST(HostDocuments, ALinkIsJudgedByWhatItPointsTo) {
    HostHome home;
    const QString program = home.write(QStringLiteral("bin/tool"), elfProgram());
    const QString link = home.path(QStringLiteral("docs/report.pdf"));
    QDir().mkpath(home.path(QStringLiteral("docs")));
    ASSERT_TRUE(QFile::link(program, link));
    HostWindow window(false, home.services(), testing::uniqueChannelName());

    const MethodReply reply = window.hostChannel().invokeHost(QStringLiteral("openFile"), link);
    EXPECT_EQ(reply.errorCode(), QStringLiteral("open_failed"));
    EXPECT_TRUE(home.shell->requests.empty());
}

// A folder may be opened but never printed; the print attempt adds no request.
TEST(HostDocuments, AFolderOpensButDoesNotPrint) {
    HostHome home;
    const QString folder = home.path(QStringLiteral("docs/folder"));
    QDir().mkpath(folder);
    HostWindow window(false, home.services(), testing::uniqueChannelName());
    const auto& channel = window.hostChannel();

    EXPECT_TRUE(channel.invokeHost(QStringLiteral("openFile"), folder).isSuccess());
    EXPECT_EQ(channel.invokeHost(QStringLiteral("printFile"), folder).errorCode(),
              QStringLiteral("print_failed"));
    ASSERT_EQ(home.shell->requests.size(), 1u);
    EXPECT_EQ(home.shell->requests[0].verb, DocumentVerb::Open);
}

// The desktop's own failure yields the same codes and message as a refused document.
TEST(HostDocuments, ADesktopThatFailsGivesTheMethodsError) {
    HostHome home;
    home.shell->succeeds = false;
    const QString path = home.write(QStringLiteral("docs/report.pdf"), "%PDF-1.4\n");
    HostWindow window(false, home.services(), testing::uniqueChannelName());
    const auto& channel = window.hostChannel();
    for (const char* method : {"openFile", "openFileWith"}) {
        const MethodReply reply = channel.invokeHost(QString::fromLatin1(method), path);
        EXPECT_EQ(reply.errorCode(), QStringLiteral("open_failed")) << method;
        EXPECT_EQ(reply.errorMessage(),
                  QStringLiteral("The system could not find an application for this document."));
    }
    EXPECT_EQ(channel.invokeHost(QStringLiteral("printFile"), path).errorCode(),
              QStringLiteral("print_failed"));
}

// The real print path: `lp` found on PATH and given the document as one argument.
class SystemPrintTest : public ::testing::Test {
  protected:
    // PATH holds only the home's bin folder, so only the test's `lp` can be found; TearDown
    // restores it.
    void SetUp() override {
        m_savedPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(home.path(QStringLiteral("bin"))));
    }
    void TearDown() override { qputenv("PATH", m_savedPath); }

    // The script writes each argument it receives on its own line to "lp-arguments", then exits
    // with `exitCode`.
    void installLp(int exitCode) {
        const QString lp = home.write(
            QStringLiteral("bin/lp"),
            QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"%1\"\nexit %2\n")
                .arg(home.path(QStringLiteral("lp-arguments")))
                .arg(exitCode)
                .toUtf8());
        QFile::setPermissions(lp, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Empty when `lp` never ran.
    QString lpArguments() const {
        QFile file(home.path(QStringLiteral("lp-arguments")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    HostHome home;

  private:
    QByteArray m_savedPath;
};

TEST_F(SystemPrintTest, HandsTheDocumentToLpAsOneArgument) {
    installLp(0);
    // A name with "-n 9", quotes and "$HOME" would show up as several lines, or expanded, if it
    // were split or passed through a shell; it must arrive as one absolute path.
    const QString document = home.write(QStringLiteral("docs/-n 9 \"quoted\" $HOME.pdf"), "%PDF-1.4\n");
    platform::SystemDesktopShell shell;
    EXPECT_TRUE(platform::runDocumentVerb(shell, DocumentVerb::Print, document));
    EXPECT_EQ(lpArguments(), QFileInfo(document).absoluteFilePath() + u'\n');
}

TEST_F(SystemPrintTest, AFailingOrMissingLpIsAFailure) {
    const QString document = home.write(QStringLiteral("docs/report.pdf"), "%PDF-1.4\n");
    platform::SystemDesktopShell shell;
    // The bin folder has no `lp` yet, so the lookup fails.
    EXPECT_FALSE(shell.print(document));  // no lp on PATH
    installLp(1);
    EXPECT_FALSE(shell.print(document));
    // `lp` did run, so the failure comes from its exit code of 1.
    EXPECT_FALSE(lpArguments().isEmpty());
}

}  // namespace
}  // namespace pelmar::host
