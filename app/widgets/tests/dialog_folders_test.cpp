// Where the file dialogs start: the user's folders first, then the folder last chosen with a dialog
// of the same kind, never the program's working folder.
#include "test_support/widget_application.h"

#include <cstdlib>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "widgets/dialog_folders.h"

namespace pelmar {
namespace {

// A home of its own, with the settings of the test program in it.
class DialogFoldersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_home.isValid());
        qputenv("HOME", QFile::encodeName(m_home.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(path(".config")));
        unsetenv("XDG_DOCUMENTS_DIR");
        unsetenv("XDG_DOWNLOAD_DIR");
        QSettings().clear();
    }
    void TearDown() override { QSettings().clear(); }

    QString path(const char* relative) const { return m_home.filePath(QString::fromUtf8(relative)); }
    QString makeFolder(const char* relative) const {
        QDir().mkpath(path(relative));
        return QDir(path(relative)).absolutePath();
    }

    QTemporaryDir m_home;
};

TEST_F(DialogFoldersTest, EachKindStartsInItsStandardFolderAndHomeWhereThatIsMissing) {
    ASSERT_NE(QDir::currentPath(), QDir(m_home.path()).absolutePath());
    const QString home = QDir(m_home.path()).absolutePath();
    EXPECT_EQ(dialogStartFolder(DialogFolder::pickFolder), home);
    EXPECT_EQ(dialogStartFolder(DialogFolder::saveFile), home);  // no Downloads yet
    EXPECT_EQ(dialogStartFolder(DialogFolder::openFiles), home);  // no Documents yet

    const QString downloads = makeFolder("Downloads");
    const QString documents = makeFolder("Documents");
    EXPECT_EQ(dialogStartFolder(DialogFolder::saveFile), downloads);
    EXPECT_EQ(dialogStartFolder(DialogFolder::openFiles), documents);
    EXPECT_EQ(dialogStartFolder(DialogFolder::pickFolder), home);
}

TEST_F(DialogFoldersTest, TheLastFolderChosenIsTheNextStartOfItsKindWhileItExists) {
    const QString downloads = makeFolder("Downloads");
    const QString projects = makeFolder("work/projects");
    const QString photos = makeFolder("Pictures/2026");
    const struct {
        DialogFolder kind;
        QString chosen;    // what the dialog answered
        QString expected;  // where the next one starts
    } cases[] = {
        {DialogFolder::saveFile, projects + QStringLiteral("/report.pdf"), projects},
        {DialogFolder::pickFolder, photos, photos},
        {DialogFolder::openFiles, photos + QStringLiteral("/a.jpg"), photos},
    };
    for (const auto& c : cases) {
        rememberDialogChoice(c.kind, c.chosen);
        EXPECT_EQ(dialogStartFolder(c.kind), c.expected) << c.chosen.toStdString();
    }
    // Each kind keeps its own memory; a folder that is gone gives way to the standard one.
    EXPECT_EQ(dialogStartFolder(DialogFolder::saveFile), projects);
    ASSERT_TRUE(QDir(projects).removeRecursively());
    EXPECT_EQ(dialogStartFolder(DialogFolder::saveFile), downloads);
}

TEST_F(DialogFoldersTest, ADialogOpensInTheStartFolderAndRemembersWhatIsAccepted) {
    const QString downloads = makeFolder("Downloads");
    const QString elsewhere = makeFolder("elsewhere");
    {
        QFileDialog dialog;
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        startDialogInUserFolders(&dialog, DialogFolder::saveFile);
        dialog.selectFile(QStringLiteral("movie.mp4"));
        EXPECT_EQ(dialog.directory().absolutePath(), downloads);
        dialog.selectFile(elsewhere + QStringLiteral("/movie.mp4"));
        dialog.show();
        static_cast<QDialog&>(dialog).accept();  // public there, the file dialog's own is protected
    }
    QFileDialog next;
    startDialogInUserFolders(&next, DialogFolder::saveFile);
    EXPECT_EQ(next.directory().absolutePath(), elsewhere);
}

}  // namespace
}  // namespace pelmar
