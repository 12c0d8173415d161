/*
 * Drives the media tools settings page as a real shown widget, with each outside effect routed
 * through its Services: the support folder, the file dialog's answer (m_chosen), the URL opener
 * (recorded in m_opened) and a fresh ffmpeg prober per page. ToolEnvironment points PATH at an
 * empty folder and clears the tool variables, so the page finds only the scripts a test writes.
 * Tests reach widgets by object name, read L10nText source text or the snack bar, and read
 * media-tools.json back to see what was written and when.
 */
#include "test_support/widget_application.h"

#include "media/media_tools_screen.h"

#include "l10n/app_strings.h"
#include "l10n/l10n_text.h"
#include "support/scoped_environment.h"
#include "test_support/task_outcome.h"

#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <stdexcept>

using namespace pelmar;
using pelmar::testing::finishTask;

namespace {

// The file is closed before it is made executable, since running a file still open for writing can
// fail on Linux.
void writeFile(const QString& path, const QByteArray& text, bool executable = false) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    if (executable) {
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
    }
}

// Spins the event loop in 10 ms slices until the condition holds or time runs out, then checks
// once more, so a condition met during the last slice still counts.
bool waitUntil(const std::function<bool()>& condition, int milliseconds = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return condition();
}

// Keeps the tools that the page finds to the ones a test puts in place.
class ToolEnvironment {
  public:
    // PATH holds only the empty folder, so no installed ffmpeg or soffice can be found.
    explicit ToolEnvironment(const QString& emptyFolder) {
        qputenv("PATH", emptyFolder.toUtf8());
        qunsetenv("PELMAR_FFMPEG_PATH");
        qunsetenv("PELMAR_LIBREOFFICE_PATH");
    }

  private:
    // As a member, m_saved is built before the constructor body runs, so it captures the variables
    // before they are changed.
    pelmar::testing::ScopedEnvironment m_saved{"PATH", "PELMAR_FFMPEG_PATH", "PELMAR_LIBREOFFICE_PATH"};
};

class MediaToolsScreenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // Only "support" and "empty" are made; the settings file inside support is written by the
        // page itself.
        QDir(m_dir.path()).mkpath("support");
        QDir(m_dir.path()).mkpath("empty");
        m_environment = std::make_unique<ToolEnvironment>(m_dir.path() + "/empty");
    }

    // A fresh probe cache per test, so one test's tools never answer for another's.
    std::unique_ptr<MediaToolsScreen> open(MediaToolsScreen::Services services = {}) {
        // Each service left unset in `services` gets the fixture's default; a test's own services
        // are kept as given.
        if (services.supportFolder.isEmpty()) {
            services.supportFolder = m_dir.path() + "/support";
        }
        if (!services.chooseFile) {
            services.chooseFile = [this](QWidget*) { return m_chosen; };
        }
        if (!services.openUrl) {
            services.openUrl = [this](const QUrl& url) {
                m_opened << url;
                return true;
            };
        }
        if (!services.probeFfmpeg) {
            // A prober per page, so probe results are cached only among that page's own probes.
            auto prober = std::make_shared<MediaToolProber>();
            services.probeFfmpeg = [prober](MediaToolSettings settings) { return prober->probe(settings); };
        }
        auto screen = std::make_unique<MediaToolsScreen>(std::move(services));
        screen->resize(800, 900);
        screen->show();
        // Every returned page has already finished its first load.
        EXPECT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
        return screen;
    }

    // Empty when the file is missing or not a JSON object, so isEmpty() means nothing was written.
    QJsonObject file() const {
        QFile file(m_dir.path() + "/support/media-tools.json");
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                              : QJsonObject();
    }

    // A stand-in tool that answers its version question.
    QString standIn(const QString& name, const QString& version) {
        const QString path = m_dir.path() + "/" + name;
        // The script prints the same version line whatever its arguments, so it answers both the
        // ffmpeg and the soffice checks.
        writeFile(path, ("#!/bin/sh\necho \"" + version + "\"\nexit 0\n").toUtf8(), true);
        return path;
    }

    template <typename T>
    static T* find(QWidget& screen, const QString& name) {
        // A missing name records a failure but still returns null; tests that go on with the
        // pointer check it with ASSERT_TRUE first.
        T* widget = screen.findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }
    static QString sourceText(QWidget& screen, const QString& name) {
        L10nText* label = find<L10nText>(screen, name);
        return label ? label->sourceText() : QString();
    }
    static QString snackText(QWidget& screen) {
        QLabel* label = screen.findChild<QLabel*>(QStringLiteral("snackBarText"));
        return label ? label->text() : QString();
    }

    QTemporaryDir m_dir;
    std::unique_ptr<ToolEnvironment> m_environment;
    std::optional<QString> m_chosen;
    QList<QUrl> m_opened;
};

TEST_F(MediaToolsScreenTest, WithoutAnyFfmpegTheSwitchIsLockedAndTheInstallRowsShow) {
    auto screen = open();
    EXPECT_FALSE(find<QWidget>(*screen, "mediaToolsProgress")->isVisible());
    EXPECT_EQ(sourceText(*screen, "ffmpegStatus"), QStringLiteral("설치되지 않음"));
    EXPECT_FALSE(find<QCheckBox>(*screen, "ffmpegSwitch")->isEnabled());
    EXPECT_EQ(sourceText(*screen, "ffmpegPath"), QStringLiteral("선택되지 않음"));
    EXPECT_EQ(sourceText(*screen, "detectedEncoders"), QStringLiteral("없음"));
    EXPECT_EQ(sourceText(*screen, "libreOfficeStatus"), QStringLiteral("Not installed"));
    EXPECT_FALSE(find<QCheckBox>(*screen, "libreOfficeSwitch")->isEnabled());
    auto* ffmpegDownload = find<QPushButton>(*screen, "ffmpegDownload");
    auto* libreOfficeDownload = find<QPushButton>(*screen, "libreOfficeDownload");
    ASSERT_TRUE(ffmpegDownload && libreOfficeDownload);
    EXPECT_TRUE(ffmpegDownload->isVisible());
    EXPECT_TRUE(libreOfficeDownload->isVisible());
    ffmpegDownload->click();
    libreOfficeDownload->click();
    // The download buttons open the package pages in the order they were clicked.
    EXPECT_EQ(m_opened, (QList<QUrl>{kFfmpegPackagePage, kLibreOfficePackagePage}));
    EXPECT_TRUE(file().isEmpty());  // looking writes nothing
}

TEST_F(MediaToolsScreenTest, FfmpegFoundThroughTheEnvironmentShowsItsPathAndCanBeSwitchedOn) {
    const QString ffmpeg = standIn("ffmpeg", "ffmpeg version stand-in-7.1");
    qputenv("PELMAR_FFMPEG_PATH", ffmpeg.toUtf8());
    auto screen = open();
    EXPECT_EQ(sourceText(*screen, "ffmpegPath"), ffmpeg);
    EXPECT_EQ(sourceText(*screen, "ffmpegStatus"), QStringLiteral("ffmpeg version stand-in-7.1"));
    EXPECT_FALSE(find<QPushButton>(*screen, "ffmpegDownload")->isVisible());
    auto* toggle = find<QCheckBox>(*screen, "ffmpegSwitch");
    ASSERT_TRUE(toggle->isEnabled());
    EXPECT_FALSE(toggle->isChecked());
    toggle->click();
    // The switch writes in the background, so the test waits until the file shows the change.
    ASSERT_TRUE(waitUntil([&] { return file().value("ffmpegEnabled").toBool(); }));
    EXPECT_EQ(file().value("ffmpegPath").toString(), QString());  // the environment's path is not stored
}

// While the slider is held down, each value updates the label (6 shows 60%, 7 shows 70%) but
// writes nothing; releasing it writes only the final value.
TEST_F(MediaToolsScreenTest, DraggingTheCpuBudgetShowsEachStepAndWritesOnceAtTheEnd) {
    auto screen = open();
    auto* slider = find<QSlider>(*screen, "cpuSlider");
    ASSERT_TRUE(slider);
    EXPECT_EQ(sourceText(*screen, "cpuText"), QStringLiteral("Video CPU budget 50%"));
    slider->setSliderDown(true);
    slider->setValue(6);
    EXPECT_EQ(sourceText(*screen, "cpuText"), QStringLiteral("Video CPU budget 60%"));
    slider->setValue(7);
    EXPECT_EQ(sourceText(*screen, "cpuText"), QStringLiteral("Video CPU budget 70%"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(file().isEmpty());  // nothing written during the drag
    slider->setSliderDown(false);
    ASSERT_TRUE(waitUntil([&] { return file().contains("videoCpuPercentLimit"); }));
    EXPECT_EQ(file().value("videoCpuPercentLimit").toInt(), 70);
    EXPECT_EQ(screen->settings().videoCpuPercentLimit, 70);

    // The thread slider follows the same rule.
    auto* threads = find<QSlider>(*screen, "threadsSlider");
    threads->setSliderDown(true);
    threads->setValue(5);
    EXPECT_EQ(sourceText(*screen, "threadsText"),
              AppStrings::current().text(QStringLiteral("cpuThreads"), {{QStringLiteral("count"), "5"}}));
    // While the thread slider is held, the file still has the earlier value, 2.
    EXPECT_EQ(file().value("maxThreads").toInt(), 2);
    threads->setSliderDown(false);
    // Releasing it writes the dragged value.
    ASSERT_TRUE(waitUntil([&] { return file().value("maxThreads").toInt() == 5; }));
}

// A chosen file that fails the check is still stored as the path, but with ffmpeg disabled, a
// message in the snack bar and the switch locked.
TEST_F(MediaToolsScreenTest, ChoosingAFileThatIsNoFfmpegStoresItDisabledAndSaysSo) {
    const QString notes = m_dir.path() + "/notes.txt";
    writeFile(notes, "not a program\n");
    m_chosen = notes;
    auto screen = open();
    finishTask(screen->pickFfmpeg()).get();
    EXPECT_EQ(file().value("ffmpegPath").toString(), notes);
    EXPECT_FALSE(file().value("ffmpegEnabled").toBool(true));
    EXPECT_EQ(snackText(*screen),
              AppStrings::current().literal(QStringLiteral("올바른 ffmpeg 프로그램을 선택해 주세요.")));
    EXPECT_FALSE(find<QCheckBox>(*screen, "ffmpegSwitch")->isEnabled());

    // A working choice turns it on without a message.
    m_chosen = standIn("ffmpeg-good", "ffmpeg version chosen");
    // A second page with its own prober, which reads the first choice back from the file.
    auto fresh = open();
    finishTask(fresh->pickFfmpeg()).get();
    EXPECT_TRUE(file().value("ffmpegEnabled").toBool());
    EXPECT_EQ(sourceText(*fresh, "ffmpegPath"), *m_chosen);
    EXPECT_TRUE(snackText(*fresh).isEmpty());
    // A cancelled dialog changes nothing.
    const QJsonObject before = file();
    // No answer from the dialog stands for a cancelled choice.
    m_chosen.reset();
    finishTask(fresh->pickFfmpeg()).get();
    EXPECT_EQ(file(), before);
}

// The file must equal the default JSON with only libreOfficePath changed, so picking soffice
// neither enables it nor touches any other key.
TEST_F(MediaToolsScreenTest, ChoosingSofficeWritesOnlyItsPath) {
    m_chosen = standIn("soffice", "LibreOffice 7.4.7.2 40(Build:2)");
    auto screen = open();
    finishTask(screen->pickLibreOffice()).get();
    QJsonObject expected = QJsonDocument::fromJson(MediaToolSettings{}.toJson()).object();
    expected.insert("libreOfficePath", *m_chosen);
    EXPECT_EQ(file(), expected);
    auto* toggle = find<QCheckBox>(*screen, "libreOfficeSwitch");
    EXPECT_TRUE(toggle->isEnabled());
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(sourceText(*screen, "libreOfficeStatus"), QStringLiteral("LibreOffice 7.4.7.2 40(Build:2)"));
    EXPECT_EQ(sourceText(*screen, "libreOfficePath"), *m_chosen);
    EXPECT_FALSE(find<QPushButton>(*screen, "libreOfficeDownload")->isVisible());
}

TEST_F(MediaToolsScreenTest, SegmentsAndTheEncoderChoiceWriteAtOnce) {
    auto screen = open();
    find<QPushButton>(*screen, "transcodes2")->click();
    ASSERT_TRUE(waitUntil([&] { return file().value("maxVideoTranscodes").toInt() == 2; }));
    find<QPushButton>(*screen, "conversions2")->click();
    ASSERT_TRUE(waitUntil([&] { return file().value("maxDocumentConversions").toInt() == 2; }));
    EXPECT_EQ(sourceText(*screen, "conversionsValue"), QStringLiteral("2"));
    auto* encoder = find<QComboBox>(*screen, "hardwareEncoding");
    EXPECT_EQ(encoder->currentData().toString(), QStringLiteral("auto"));
    // Emitting activated stands for a user's pick; setCurrentIndex would not emit that signal.
    emit encoder->activated(encoder->findData(QStringLiteral("qsv")));
    ASSERT_TRUE(waitUntil([&] { return file().value("hardwareAcceleration").toString() == "qsv"; }));
    // Each write keeps the earlier changes instead of starting from defaults.
    EXPECT_EQ(file().value("maxVideoTranscodes").toInt(), 2);  // earlier changes kept
}

TEST_F(MediaToolsScreenTest, FailedProbesAndWritesAreShownAndThePageStaysUsable) {
    MediaToolsScreen::Services services;
    // The co_return makes this lambda a coroutine, so the throw is stored in the task and surfaces
    // when the page awaits it.
    services.probeFfmpeg = [](MediaToolSettings) -> QCoro::Task<MediaToolProbe> {
        throw std::runtime_error("The ffmpeg probe could not run.");
        co_return MediaToolProbe{};
    };
    auto screen = open(services);
    EXPECT_FALSE(screen->isLoading());
    EXPECT_TRUE(find<QWidget>(*screen, "mediaToolsContent")->isVisible());
    // A failed probe ends loading, leaves the content visible and shows the error text in the
    // snack bar.
    EXPECT_EQ(snackText(*screen), QStringLiteral("The ffmpeg probe could not run."));

    // The settings folder cannot be made: a plain file stands where it would go.
    writeFile(m_dir.path() + "/blocked", "x");
    MediaToolsScreen::Services blocked;
    blocked.supportFolder = m_dir.path() + "/blocked/support";
    auto unwritable = open(blocked);
    find<QPushButton>(*unwritable, "transcodes2")->click();
    ASSERT_TRUE(waitUntil([&] { return !snackText(*unwritable).isEmpty(); }));
    // The page keeps the new value in its settings even though writing it failed.
    EXPECT_EQ(unwritable->settings().maxVideoTranscodes, 2);
}

}  // namespace
