/*
 * Builds and runs the media tools settings page. The page is a stack: the first page is a progress
 * spinner, and the second is a scrolling column of rows for FFmpeg, hardware encoding, thread,
 * transcode and CPU limits, and LibreOffice. The constructor fills in any missing service with a
 * default, builds the widgets, draws them and starts reload. Reload reads the settings file,
 * probes FFmpeg and then the document tool, and only then shows the content. Every user edit
 * passes through saveInBackground to saveSettings, which sets m_settings, writes the file and
 * redraws. While redraw sets widgets it raises m_redrawing so the change handlers do not write the
 * drawn values back. Each coroutine checks a QPointer to itself after every wait, so it stops once
 * the page is destroyed.
 */
#include "media/media_tools_screen.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "l10n/app_locale_controller.h"
#include "l10n/app_strings.h"
#include "l10n/l10n_text.h"
#include "platform/url_launcher.h"
#include "widgets/page_frame.h"
#include "widgets/progress_spinner.h"
#include "widgets/dialog_folders.h"

namespace pelmar {

namespace {

// These are source texts for the FFmpeg rows and for the error shown after an unusable pick. They
// are passed to L10nText and literal() rather than shown as they are.
const QString kNotInstalledText = QStringLiteral("설치되지 않음");
const QString kInstalledText = QStringLiteral("설치됨");
const QString kNotSelectedText = QStringLiteral("선택되지 않음");
const QString kInvalidFfmpeg = QStringLiteral("올바른 ffmpeg 프로그램을 선택해 주세요.");

// One entry of the encoder menu. literal is the label, looked up through literal() on each redraw.
// value is what is stored in hardwareAcceleration and kept as the item's data.
struct EncoderChoice {
    QString literal;
    QString value;
};
// The menu is filled from this array in order, and redraw relabels item i from entry i. The combo
// must therefore hold exactly these entries, in this order.
const EncoderChoice kEncoderChoices[] = {
    {QStringLiteral("자동"), QStringLiteral("auto")},
    {QStringLiteral("사용 안 함"), QStringLiteral("none")},
    {QStringLiteral("NVIDIA"), QStringLiteral("nvenc")},
    {QStringLiteral("Intel QSV"), QStringLiteral("qsv")},
    {QStringLiteral("AMD AMF"), QStringLiteral("amf")},
};

// Looks a text up in the current AppStrings. It is used for menu labels, tooltips and error
// messages, which are plain Qt widgets rather than L10nText.
QString literal(const QString& text) {
    return AppStrings::current().literal(text);
}

// Creates an L10nText with no parent; it becomes owned by the widget whose layout it is added to.
// An empty objectName leaves the default name.
L10nText* text(const QString& source, const QString& objectName = {}) {
    auto* label = new L10nText(source);
    if (!objectName.isEmpty()) {
        label->setObjectName(objectName);
    }
    return label;
}

// A row of a title with a second line under it and a control at its end.
QWidget* row(L10nText* title, L10nText* subtitle, QWidget* control) {
    auto* widget = new QWidget;
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 6, 0, 6);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // The title's own font is copied and made bold, so its family and size stay as they were.
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    texts->addWidget(title);
    if (subtitle != nullptr) {
        subtitle->setStyleSheet(QStringLiteral("color: #5F6672;"));
        texts->addWidget(subtitle);
    }
    // Stretch 1 on the text column pushes the control to the end of the row.
    layout->addLayout(texts, 1);
    if (control != nullptr) {
        layout->addWidget(control, 0, Qt::AlignVCenter);
    }
    return widget;
}

// "1" / "2" as two joined toggle buttons.
QWidget* twoSegments(QButtonGroup* group, const QString& objectPrefix) {
    auto* widget = new QWidget;
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Each button's id equals its number, so idClicked hands the handlers the count itself and
    // redraw finds the button with button(count). A count other than 1 or 2 finds no button, and
    // the earlier check stays.
    for (int value : {1, 2}) {
        auto* button = new QPushButton(QString::number(value));
        button->setObjectName(objectPrefix + QString::number(value));
        button->setCheckable(true);
        button->setMinimumWidth(48);
        group->addButton(button, value);
        layout->addWidget(button);
    }
    group->setExclusive(true);
    return widget;
}

// A flat button holding a bold, link-coloured title above a grey subtitle, so the whole row is a
// single click target.
QPushButton* installRow(const QString& title, const QString& subtitle, const QString& objectName) {
    auto* button = new QPushButton;
    button->setObjectName(objectName);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    auto* layout = new QVBoxLayout(button);
    layout->setContentsMargins(0, 6, 0, 6);
    auto* titleText = text(title);
    titleText->setStyleSheet(QStringLiteral("color: #1F5FBF; font-weight: bold;"));
    auto* subtitleText = text(subtitle);
    subtitleText->setStyleSheet(QStringLiteral("color: #5F6672;"));
    // Without this attribute the labels would take the clicks over their area, and the button
    // would never receive them.
    titleText->setAttribute(Qt::WA_TransparentForMouseEvents);
    subtitleText->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(titleText);
    layout->addWidget(subtitleText);
    button->setMinimumHeight(56);
    return button;
}

// The error's text for people.
QString errorText(const std::exception_ptr& error) {
    // Rethrowing is the only way to read what an exception_ptr holds. A std::exception gives its
    // what() decoded as UTF-8; anything else gives the generic text. Callers pass only a non-null
    // pointer, because rethrowing a null one is undefined.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return QString::fromUtf8(failure.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

}  // namespace

// Each service left empty is filled with the real one. chooseFile opens a file dialog in the
// remembered open-files folder, remembers the choice, and turns the empty path of a cancel into
// nullopt. openUrl launches the address, and the two probes go to the shared prober and
// probeDocumentTool.
MediaToolsScreen::MediaToolsScreen(Services services, QWidget* parent)
    : QWidget(parent), m_services(std::move(services)) {
    setObjectName(QStringLiteral("windowsMediaToolsScreen"));
    if (m_services.supportFolder.isEmpty()) {
        m_services.supportFolder = AppLocaleController::applicationSupportFolder();
    }
    if (!m_services.chooseFile) {
        m_services.chooseFile = [](QWidget* parent) -> std::optional<QString> {
            const QString path =
                QFileDialog::getOpenFileName(parent, QString(), dialogStartFolder(DialogFolder::openFiles));
            rememberDialogChoice(DialogFolder::openFiles, path);
            return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
        };
    }
    if (!m_services.openUrl) {
        m_services.openUrl = &launchUrl;
    }
    if (!m_services.probeFfmpeg) {
        m_services.probeFfmpeg = [](MediaToolSettings settings) {
            return MediaToolProber::shared().probe(settings);
        };
    }
    if (!m_services.probeDocument) {
        m_services.probeDocument = [](MediaToolSettings settings) { return probeDocumentTool(settings); };
    }
    // build must come before redraw, which touches every widget; reload comes last.
    build();
    redraw();
    reload();  // not awaited: the page shows its progress indicator meanwhile
}

MediaToolsScreen::~MediaToolsScreen() = default;

// The page order matters: redraw selects index 0 (the spinner) while loading and index 1 (the
// scroll area) afterwards.
void MediaToolsScreen::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_stack = new QStackedWidget;
    outer->addWidget(new DesktopPageScaffold(QStringLiteral("미디어 도구"), m_stack));

    auto* progress = new QWidget;
    progress->setObjectName(QStringLiteral("mediaToolsProgress"));
    auto* centre = new QVBoxLayout(progress);
    centre->addWidget(new ProgressSpinner(40), 0, Qt::AlignCenter);
    m_stack->addWidget(progress);

    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);

    // FFmpeg
    m_ffmpegSwitch = new QCheckBox;
    m_ffmpegSwitch->setObjectName(QStringLiteral("ffmpegSwitch"));
    m_ffmpegStatus = text(kNotInstalledText, QStringLiteral("ffmpegStatus"));
    layout->addWidget(row(text(QStringLiteral("외부 FFmpeg 사용")), m_ffmpegStatus, m_ffmpegSwitch));
    // Each toggle writes a copy of the settings with only that field changed. Toggles caused by
    // redraw are ignored.
    connect(m_ffmpegSwitch, &QCheckBox::toggled, this, [this](bool enabled) {
        if (!m_redrawing) {
            saveInBackground(m_settings.copyWith({.ffmpegEnabled = enabled}));
        }
    });

    auto* chooseFfmpeg = new QToolButton;
    chooseFfmpeg->setObjectName(QStringLiteral("ffmpegChoose"));
    chooseFfmpeg->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    m_ffmpegPath = text(kNotSelectedText, QStringLiteral("ffmpegPath"));
    layout->addWidget(row(text(QStringLiteral("실행 파일")), m_ffmpegPath, chooseFfmpeg));
    connect(chooseFfmpeg, &QToolButton::clicked, this, [this] { pickFfmpeg(); });

    auto* ffmpegDownload = installRow(QStringLiteral("Install FFmpeg (Debian package: ffmpeg)"),
                                      QStringLiteral("The ffmpeg package of your distribution is recommended "
                                                     "(Debian: ffmpeg). A full build is not needed."),
                                      QStringLiteral("ffmpegDownload"));
    m_ffmpegDownload = ffmpegDownload;
    layout->addWidget(m_ffmpegDownload);
    // The result of openUrl is not used, so a failed launch shows nothing.
    connect(ffmpegDownload, &QPushButton::clicked, this, [this] { m_services.openUrl(kFfmpegPackagePage); });

    m_encoder = new QComboBox;
    m_encoder->setObjectName(QStringLiteral("hardwareEncoding"));
    for (const EncoderChoice& choice : kEncoderChoices) {
        // The stored value rides along as item data, which redraw looks up with findData.
        m_encoder->addItem(choice.literal, choice.value);
    }
    layout->addWidget(row(text(QStringLiteral("하드웨어 인코딩")), nullptr, m_encoder));
    // activated fires only for a user's choice, not for redraw's setCurrentIndex. A negative index
    // means no entry and is ignored.
    connect(m_encoder, &QComboBox::activated, this, [this](int index) {
        if (!m_redrawing && index >= 0) {
            saveInBackground(
                m_settings.copyWith({.hardwareAcceleration = m_encoder->itemData(index).toString()}));
        }
    });

    m_threadsText = text(QString(), QStringLiteral("threadsText"));
    m_threadsSlider = new QSlider(Qt::Horizontal);
    m_threadsSlider->setObjectName(QStringLiteral("threadsSlider"));
    // Threads range from 1 to 8, with one step per page press.
    m_threadsSlider->setRange(1, 8);
    m_threadsSlider->setPageStep(1);
    m_threadsSlider->setTickPosition(QSlider::TicksBelow);
    layout->addWidget(m_threadsText);
    layout->addWidget(m_threadsSlider);

    m_transcodes = new QButtonGroup(this);
    layout->addWidget(row(text(QStringLiteral("Concurrent video transcodes")),
                          text(QStringLiteral("Limits simultaneous FFmpeg sessions on this PC.")),
                          twoSegments(m_transcodes, QStringLiteral("transcodes"))));
    connect(m_transcodes, &QButtonGroup::idClicked, this, [this](int value) {
        if (!m_redrawing) {
            saveInBackground(m_settings.copyWith({.maxVideoTranscodes = value}));
        }
    });

    m_cpuText = text(QString(), QStringLiteral("cpuText"));
    m_cpuSlider = new QSlider(Qt::Horizontal);
    m_cpuSlider->setObjectName(QStringLiteral("cpuSlider"));
    m_cpuSlider->setRange(2, 9);  // tens of percent: 20 to 90 in steps of 10
    m_cpuSlider->setPageStep(1);
    m_cpuSlider->setTickPosition(QSlider::TicksBelow);
    layout->addWidget(m_cpuText);
    layout->addWidget(m_cpuSlider);

    // Sliders: each movement shows the new value; the file is written once, when the drag ends.
    auto followSlider = [this](QSlider* slider, std::function<void(int)> apply) {
        connect(slider, &QSlider::valueChanged, this, [this, slider, apply](int value) {
            if (m_redrawing) {
                return;
            }
            // apply writes straight into m_settings, so redraw can show the new value in the label
            // while the handle is still held. A move made without holding the handle is saved
            // here; a drag is saved at release, below.
            apply(value);
            redraw();
            if (!slider->isSliderDown()) {
                saveInBackground(m_settings);  // keys and clicks on the track end at once
            }
        });
        // Saves a copy of the settings taken at release. The coroutine is a captureless lambda
        // that takes its arguments by value, because a coroutine lambda's captures would dangle
        // once the temporary lambda is gone. The QPointer copy then tells whether the page still
        // exists when the write fails. Unlike saveSettings it does not redraw, since valueChanged
        // already did.
        connect(slider, &QSlider::sliderReleased, this, [this] {
            const MediaToolSettings current = m_settings;
            QPointer<MediaToolsScreen> self(this);
            [](QPointer<MediaToolsScreen> self, MediaToolSettings settings) -> QCoro::Task<> {
                try {
                    auto saving = settings.save(self->m_services.supportFolder);
                    co_await std::move(saving);
                } catch (const std::exception& error) {
                    if (self) {
                        self->showError(QString::fromUtf8(error.what()));
                    }
                }
            }(self, current);
        });
    };
    followSlider(m_threadsSlider, [this](int value) { m_settings.maxThreads = value; });
    // The slider counts tens of percent: position 7 stores 70.
    followSlider(m_cpuSlider, [this](int value) { m_settings.videoCpuPercentLimit = value * 10; });

    // Starts with the no-encoder text; redraw replaces it from the probe.
    m_encoders = text(QStringLiteral("없음"), QStringLiteral("detectedEncoders"));
    layout->addWidget(row(text(QStringLiteral("감지된 하드웨어 인코더")), m_encoders, nullptr));

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);
    layout->addWidget(new DesktopSectionHeading(QStringLiteral("Document preview")));

    // LibreOffice
    m_libreOfficeSwitch = new QCheckBox;
    m_libreOfficeSwitch->setObjectName(QStringLiteral("libreOfficeSwitch"));
    m_libreOfficeStatus = text(QStringLiteral("Not installed"), QStringLiteral("libreOfficeStatus"));
    layout->addWidget(
        row(text(QStringLiteral("Use external LibreOffice")), m_libreOfficeStatus, m_libreOfficeSwitch));
    connect(m_libreOfficeSwitch, &QCheckBox::toggled, this, [this](bool enabled) {
        if (!m_redrawing) {
            saveInBackground(m_settings.copyWith({.libreOfficeEnabled = enabled}));
        }
    });

    auto* chooseLibreOffice = new QToolButton;
    chooseLibreOffice->setObjectName(QStringLiteral("libreOfficeChoose"));
    chooseLibreOffice->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    m_libreOfficePath = text(QStringLiteral("Not selected"), QStringLiteral("libreOfficePath"));
    layout->addWidget(
        row(text(QStringLiteral("LibreOffice executable")), m_libreOfficePath, chooseLibreOffice));
    connect(chooseLibreOffice, &QToolButton::clicked, this, [this] { pickLibreOffice(); });

    auto* libreOfficeDownload =
        installRow(QStringLiteral("Install LibreOffice (Debian package: libreoffice-writer-nogui)"),
                   QStringLiteral("Pelmar does not install or bundle this optional tool."),
                   QStringLiteral("libreOfficeDownload"));
    m_libreOfficeDownload = libreOfficeDownload;
    layout->addWidget(m_libreOfficeDownload);
    connect(libreOfficeDownload, &QPushButton::clicked, this,
            [this] { m_services.openUrl(kLibreOfficePackagePage); });

    // Uses the same ids-as-counts scheme as the transcode buttons. The count is also shown as text
    // in m_conversionsValue.
    m_conversions = new QButtonGroup(this);
    m_conversionsValue = text(QStringLiteral("1"), QStringLiteral("conversionsValue"));
    layout->addWidget(row(text(QStringLiteral("Concurrent document conversions")), m_conversionsValue,
                          twoSegments(m_conversions, QStringLiteral("conversions"))));
    connect(m_conversions, &QButtonGroup::idClicked, this, [this](int value) {
        if (!m_redrawing) {
            saveInBackground(m_settings.copyWith({.maxDocumentConversions = value}));
        }
    });
    layout->addStretch(1);

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("mediaToolsContent"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(column);
    m_stack->addWidget(scroll);

    // The buttons' tooltips follow the interface language like the texts do.
    chooseFfmpeg->setProperty("sourceToolTip", QStringLiteral("FFmpeg 실행 파일 선택"));
    chooseLibreOffice->setProperty("sourceToolTip", QStringLiteral("Choose the soffice program"));
}

void MediaToolsScreen::redraw() {
    // Set first, so every handler fired by the widget updates below returns at once. It is cleared
    // only at the end.
    m_redrawing = true;
    m_stack->setCurrentIndex(m_loading ? 0 : 1);

    // Before the first probe finishes m_probe is empty, and FFmpeg counts as not installed.
    const bool ffmpegAvailable = m_probe && m_probe->available;
    {
        // The blocker keeps toggled from firing at all while the box is set.
        const QSignalBlocker blocker(m_ffmpegSwitch);
        m_ffmpegSwitch->setChecked(m_settings.ffmpegEnabled);
    }
    m_ffmpegSwitch->setEnabled(ffmpegAvailable);
    // When FFmpeg is available, the probe's version is shown if it has one; otherwise the
    // installed text is shown.
    m_ffmpegStatus->setSourceText(!ffmpegAvailable ? kNotInstalledText
                                                   : m_probe->version.value_or(kInstalledText));
    // The path shown is the one the probe reports, not the one stored in the settings.
    m_ffmpegPath->setSourceText(m_probe && m_probe->path ? *m_probe->path : kNotSelectedText);
    m_ffmpegDownload->setVisible(!ffmpegAvailable);

    // Labels are looked up again on each redraw, so a change of interface language reaches the
    // menu.
    for (int i = 0; i < m_encoder->count(); ++i) {
        m_encoder->setItemText(i, literal(kEncoderChoices[i].literal));
    }
    // A value edited into the file that none of the entries names shows no entry.
    m_encoder->setCurrentIndex(m_encoder->findData(m_settings.hardwareAcceleration));

    // The template is looked up before its number is filled in.
    m_threadsText->setSourceText(AppStrings::current().text(
        QStringLiteral("cpuThreads"), {{QStringLiteral("count"), QString::number(m_settings.maxThreads)}}));
    // While the handle is held, the slider keeps its own position; setting it from the settings
    // would fight the drag.
    if (!m_threadsSlider->isSliderDown()) {
        m_threadsSlider->setValue(int(m_settings.maxThreads));
    }
    // A stored count with no matching button leaves the earlier check in place.
    if (QAbstractButton* button = m_transcodes->button(int(m_settings.maxVideoTranscodes))) {
        button->setChecked(true);
    }
    m_cpuText->setSourceText(QStringLiteral("Video CPU budget %1%").arg(m_settings.videoCpuPercentLimit));
    if (!m_cpuSlider->isSliderDown()) {
        // Rounds the percent to the nearest step: 74 gives 7, and 75 gives (75 + 5) / 10 = 8.
        m_cpuSlider->setValue(int((m_settings.videoCpuPercentLimit + 5) / 10));
    }

    QStringList encoders;
    // Detected encoders are listed in a fixed order and joined with commas. If none is found, the
    // none text is shown.
    if (m_probe && m_probe->nvenc) {
        encoders << QStringLiteral("NVIDIA NVENC");
    }
    if (m_probe && m_probe->qsv) {
        encoders << QStringLiteral("Intel QSV");
    }
    if (m_probe && m_probe->amf) {
        encoders << QStringLiteral("AMD AMF");
    }
    m_encoders->setSourceText(encoders.isEmpty() ? QStringLiteral("없음")
                                                 : encoders.join(QStringLiteral(", ")));

    const bool libreOfficeAvailable = m_documentProbe && m_documentProbe->available;
    {
        const QSignalBlocker blocker(m_libreOfficeSwitch);
        m_libreOfficeSwitch->setChecked(m_settings.libreOfficeEnabled);
    }
    m_libreOfficeSwitch->setEnabled(libreOfficeAvailable);
    // An empty version string counts as no version and shows the installed text.
    m_libreOfficeStatus->setSourceText(!libreOfficeAvailable
                                           ? QStringLiteral("Not installed")
                                           : (m_documentProbe->version && !m_documentProbe->version->isEmpty()
                                                  ? *m_documentProbe->version
                                                  : QStringLiteral("Installed")));
    m_libreOfficePath->setSourceText(
        m_documentProbe && m_documentProbe->path ? *m_documentProbe->path : QStringLiteral("Not selected"));
    m_libreOfficeDownload->setVisible(!libreOfficeAvailable);
    m_conversionsValue->setSourceText(QString::number(m_settings.maxDocumentConversions));
    if (QAbstractButton* button = m_conversions->button(int(m_settings.maxDocumentConversions))) {
        button->setChecked(true);
    }
    // Tooltips stored in build under sourceToolTip are looked up again on each redraw, so they
    // follow the language.
    for (QToolButton* button : findChildren<QToolButton*>()) {
        const QVariant source = button->property("sourceToolTip");
        if (source.isValid()) {
            button->setToolTip(literal(source.toString()));
        }
    }
    m_redrawing = false;
}

// Loads the settings file, then probes FFmpeg, then the document tool, each with those settings
// and one after another. m_settings and each probe are stored as soon as they arrive, so a later
// failure still shows what came before; a failure skips the remaining steps. Whatever happens, the
// spinner is dropped, the page redrawn, the error shown and loaded emitted, unless the page was
// destroyed in the meantime.
QCoro::Task<> MediaToolsScreen::reload() {
    QPointer<MediaToolsScreen> self(this);
    // The folder is copied before the first wait and used from the coroutine frame.
    const QString folder = m_services.supportFolder;
    std::exception_ptr failure;
    try {
        auto loading = MediaToolSettings::load(folder);
        MediaToolSettings settings = co_await std::move(loading);
        // Members are touched only after self confirms that the page survived the wait.
        if (!self) {
            co_return;
        }
        m_settings = settings;
        auto probing = m_services.probeFfmpeg(settings);
        MediaToolProbe probe = co_await std::move(probing);
        if (!self) {
            co_return;
        }
        m_probe = probe;
        auto probingDocuments = m_services.probeDocument(settings);
        DocumentToolProbe documentProbe = co_await std::move(probingDocuments);
        if (!self) {
            co_return;
        }
        m_documentProbe = documentProbe;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    // A failed probe must not leave the page behind its progress indicator: show what is known.
    m_loading = false;
    redraw();
    if (failure) {
        showError(errorText(failure));
    }
    emit loaded();
}

// m_settings takes the new value before the write, so the page and any further edit see it at
// once. After the write, successful or not, the page is redrawn and any failure shown. A failed
// write leaves m_settings holding the new value.
QCoro::Task<> MediaToolsScreen::saveSettings(MediaToolSettings settings) {
    QPointer<MediaToolsScreen> self(this);
    m_settings = settings;
    const QString folder = m_services.supportFolder;
    std::exception_ptr failure;
    try {
        auto saving = settings.save(folder);
        co_await std::move(saving);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    redraw();
    if (failure) {
        showError(errorText(failure));
    }
}

// The returned task is dropped. The save continues on its own and redraws when it is done.
void MediaToolsScreen::saveInBackground(MediaToolSettings settings) {
    saveSettings(std::move(settings));  // not awaited: the page is redrawn when the file is written
}

// The message goes through literal, so known messages appear in the interface language.
void MediaToolsScreen::showError(const QString& message) {
    SnackBar::show(this, literal(message));
}

// A cancelled dialog changes nothing. The chosen program is probed before anything is saved; if
// the probe throws, the error is shown and nothing is written.
QCoro::Task<> MediaToolsScreen::pickFfmpeg() {
    QPointer<MediaToolsScreen> self(this);
    const std::optional<QString> path = m_services.chooseFile(this);
    if (!path || !self) {
        co_return;
    }
    MediaToolSettings chosen = m_settings.copyWith({.ffmpegPath = *path});
    MediaToolProbe probe;
    std::exception_ptr failure;
    try {
        auto probing = m_services.probeFfmpeg(chosen);
        probe = co_await std::move(probing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        showError(errorText(failure));
        co_return;
    }
    // The switch is saved as on only if the probe found a working program, so an unusable pick is
    // stored with FFmpeg off.
    chosen = chosen.copyWith({.ffmpegEnabled = probe.available});
    auto saving = saveSettings(chosen);
    co_await std::move(saving);
    if (!self) {
        co_return;
    }
    // reload probes again and redraws. The invalid-program message comes after it, so it appears
    // over the updated page.
    auto reloading = reload();
    co_await std::move(reloading);
    if (self && !probe.available) {
        SnackBar::show(this, literal(kInvalidFfmpeg));
    }
}

// Unlike the FFmpeg pick, the path is saved without a probe and the enabled flag is left as it
// was. reload then probes and shows the result.
QCoro::Task<> MediaToolsScreen::pickLibreOffice() {
    QPointer<MediaToolsScreen> self(this);
    const std::optional<QString> path = m_services.chooseFile(this);
    if (!path || !self) {
        co_return;
    }
    auto saving = saveSettings(m_settings.copyWith({.libreOfficePath = *path}));
    co_await std::move(saving);
    if (!self) {
        co_return;
    }
    auto reloading = reload();
    co_await std::move(reloading);
}

}  // namespace pelmar
