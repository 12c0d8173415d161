// The NAS agents that report to the server under this account: one card per agent with its system,
// roots, storage use and online state, and the way to set up a new agent.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <optional>

#include "api/cloud_device.h"
#include "settings/nas_manager_probe.h"
#include "widgets/page_frame.h"

class QToolButton;
class QVBoxLayout;

namespace pelmar {

class NasConnectionDialog;
class PelmarApiClient;

class NasStatusScreen : public DesktopPageScaffold {
    Q_OBJECT

  public:
    // `api` must outlive the page. Loads once it is first shown.
    explicit NasStatusScreen(PelmarApiClient& api, QWidget* parent = nullptr);

    QCoro::Task<> load();
    // The connection dialog, open until the user closes it.
    NasConnectionDialog* openConnectionDialog();

    bool isLoading() const { return m_loading; }
    const QList<NasDeviceStatus>& statuses() const { return m_statuses; }
    const std::optional<QString>& errorText() const { return m_error; }

    // "1.5 KiB": powers of 1024 up to TiB, one decimal except for bytes.
    static QString formatBytes(qint64 bytes);

    // The probe's timings for the dialogs this page opens (tests shorten them).
    void setProbeTimings(NasManagerProbe::Timings timings) { m_timings = timings; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void rebuild();
    QWidget* buildCard(const NasDeviceStatus& status);

    PelmarApiClient& m_api;
    QList<NasDeviceStatus> m_statuses;
    bool m_loading = true;
    bool m_started = false;
    std::optional<QString> m_error;
    NasManagerProbe::Timings m_timings;

    QToolButton* m_refresh;
    QVBoxLayout* m_column;
    QWidget* m_content = nullptr;
};

}  // namespace pelmar
