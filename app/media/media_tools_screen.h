// The page on which the user chooses, enables and tunes the optional media tools of this PC:
// FFmpeg for video and audio, LibreOffice for document previews. Every change is written to the
// settings file at once; the serving side reads it anew for each request.
#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>

#include <QCoroTask>

#include "media/media_tool_settings.h"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QPushButton;
class QSlider;
class QStackedWidget;
class QToolButton;

namespace pelmar {

class L10nText;

// The Debian package pages that the install rows open.
inline const QUrl kFfmpegPackagePage(QStringLiteral("https://packages.debian.org/bookworm/ffmpeg"));
inline const QUrl kLibreOfficePackagePage(
    QStringLiteral("https://packages.debian.org/bookworm/libreoffice-writer-nogui"));

class MediaToolsScreen : public QWidget {
    Q_OBJECT

  public:
    // What the page asks of the desktop and the tools; the defaults are the real ones.
    struct Services {
        QString supportFolder;  // empty: the application's support folder
        // One file of any type, or none when the user cancelled.
        std::function<std::optional<QString>(QWidget* parent)> chooseFile;
        std::function<bool(const QUrl&)> openUrl;
        std::function<QCoro::Task<MediaToolProbe>(MediaToolSettings)> probeFfmpeg;
        std::function<QCoro::Task<DocumentToolProbe>(MediaToolSettings)> probeDocument;
    };

    explicit MediaToolsScreen(Services services = {}, QWidget* parent = nullptr);
    ~MediaToolsScreen() override;

    bool isLoading() const { return m_loading; }
    const MediaToolSettings& settings() const { return m_settings; }

    QCoro::Task<> reload();
    QCoro::Task<> saveSettings(MediaToolSettings settings);
    QCoro::Task<> pickFfmpeg();
    QCoro::Task<> pickLibreOffice();

  signals:
    // A load (with its probes) finished, successfully or not.
    void loaded();

  private:
    void build();
    void redraw();
    void saveInBackground(MediaToolSettings settings);
    void showError(const QString& text);

    Services m_services;
    MediaToolSettings m_settings;
    std::optional<MediaToolProbe> m_probe;
    std::optional<DocumentToolProbe> m_documentProbe;
    bool m_loading = true;
    bool m_redrawing = false;

    QStackedWidget* m_stack = nullptr;
    QCheckBox* m_ffmpegSwitch = nullptr;
    L10nText* m_ffmpegStatus = nullptr;
    L10nText* m_ffmpegPath = nullptr;
    QWidget* m_ffmpegDownload = nullptr;
    QComboBox* m_encoder = nullptr;
    L10nText* m_threadsText = nullptr;
    QSlider* m_threadsSlider = nullptr;
    QButtonGroup* m_transcodes = nullptr;
    L10nText* m_cpuText = nullptr;
    QSlider* m_cpuSlider = nullptr;
    L10nText* m_encoders = nullptr;
    QCheckBox* m_libreOfficeSwitch = nullptr;
    L10nText* m_libreOfficeStatus = nullptr;
    L10nText* m_libreOfficePath = nullptr;
    QWidget* m_libreOfficeDownload = nullptr;
    L10nText* m_conversionsValue = nullptr;
    QButtonGroup* m_conversions = nullptr;
};

}  // namespace pelmar
