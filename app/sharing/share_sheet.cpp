/*
 * Opens the desktop share sheet by running xdg-email with the request's subject, body and optional
 * attachment, and turns each way the run can fail into an exception carrying a message for people.
 */
#include "sharing/share_sheet.h"

#include <chrono>
#include <stdexcept>

#include "media/media_tool_runner.h"

namespace pelmar {
namespace {

constexpr std::chrono::milliseconds kSheetTimeout{30'000};

// The request is taken by value, so its strings live in the coroutine frame across the await.
QCoro::Task<> openWithXdgEmail(ShareSheetRequest request) {
    QStringList arguments{QStringLiteral("--subject"), request.subject, QStringLiteral("--body"),
                          request.text};
    if (request.filePath) {
        arguments << QStringLiteral("--attach") << *request.filePath;
    }
    auto running = runMediaTool(QStringLiteral("xdg-email"), arguments, kSheetTimeout);
    const MediaToolRun run = co_await std::move(running);
    if (!run.started) {
        throw std::runtime_error("The share sheet could not be opened: xdg-email did not start.");
    }
    if (run.timedOut) {
        throw std::runtime_error("The share sheet did not answer in time.");
    }
    if (run.crashed || run.exitCode != 0) {
        throw std::runtime_error(
            QStringLiteral("The share sheet could not be opened (xdg-email ended with %1).")
                .arg(run.exitCode)
                .toStdString());
    }
}

}  // namespace

ShareSheet systemShareSheet() {
    // Each request is forwarded to openWithXdgEmail, so callers get a task without knowing which
    // program runs.
    return [](ShareSheetRequest request) { return openWithXdgEmail(std::move(request)); };
}

}  // namespace pelmar
