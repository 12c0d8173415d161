// Waiting on the event loop for at least a given time.
#pragma once

#include <QCoroTask>
#include <chrono>

namespace pelmar {

// Resumes after `duration` on a precise timer: a coarse one may fire up to 5 % early, and the
// pauses that use this promise "at least".
QCoro::Task<> preciseSleep(std::chrono::milliseconds duration);

}  // namespace pelmar
