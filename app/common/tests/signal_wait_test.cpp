// Waiting for a signal that fires again and again: a delivery still queued when a wait ended must
// neither reach that wait's freed awaiter nor end a later wait.
#include "common/signal_wait.h"

#include "test_support/qt_application.h"
#include "test_support/task_outcome.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <chrono>
#include <memory>

using namespace pelmar;
using namespace std::chrono_literals;
using pelmar::testing::run;

namespace {

class Beacon : public QObject {
    Q_OBJECT
  signals:
    void pulse();
};

}  // namespace

TEST(SignalWaitTest, AStaleDeliveryOfAnEarlierEmissionEndsNoLaterWait) {
    Beacon beacon;
    auto twice = [&]() -> QCoro::Task<QList<bool>> {
        QList<bool> ends;
        auto first = nextSignal(&beacon, &Beacon::pulse, 2000ms);
        // Two emissions before the first delivery runs: both are queued to the first wait.
        emit beacon.pulse();
        emit beacon.pulse();
        ends << co_await std::move(first);
        // Started after both emissions: the second queued delivery belongs to the ended wait.
        auto second = nextSignal(&beacon, &Beacon::pulse, 150ms);
        ends << co_await std::move(second);
        auto third = nextSignal(&beacon, &Beacon::pulse, 2000ms);
        QTimer::singleShot(10ms, &beacon, [&] { emit beacon.pulse(); });
        ends << co_await std::move(third);
        co_return ends;
    };
    EXPECT_EQ(run(twice()), (QList<bool>{true, false, true}));
}

TEST(SignalWaitTest, ATimeoutAGoneSenderAndNoSenderEndTheWaitUnsignalled) {
    Beacon silent;
    EXPECT_FALSE(run(nextSignal(&silent, &Beacon::pulse, 20ms)));

    auto* leaving = new Beacon;
    QTimer::singleShot(10ms, [leaving] { delete leaving; });
    EXPECT_FALSE(run(nextSignal(leaving, &Beacon::pulse)));

    EXPECT_FALSE(run(nextSignal(static_cast<Beacon*>(nullptr), &Beacon::pulse)));
}

#include "signal_wait_test.moc"
