// Scanning a root of the real sync core from a test.
#pragma once

#include <QDeadlineTimer>
#include <QString>
#include <QThread>

#include "bridge/sync_core_bridge.h"

namespace pelmar::testing {

// Starts a scan of `rootId` and waits up to `timeoutMs` for it to end; the status it ended with
// ("completed" when every file was indexed), or "running" when it did not end in time. Only this
// thread waits: the event loop does not run meanwhile, so nothing a test has queued moves on.
inline QString scanToTheEnd(const SyncCoreBridge& bridge, const QString& rootId, int timeoutMs = 10'000) {
    const QString job = bridge.startScan(rootId);
    QDeadlineTimer deadline(timeoutMs);
    QString status = bridge.getScanJob(job).status;
    while (status == QLatin1String("running") && !deadline.hasExpired()) {
        QThread::msleep(25);
        status = bridge.getScanJob(job).status;
    }
    return status;
}

}  // namespace pelmar::testing
