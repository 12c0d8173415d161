// The code of the P2pException a task or call ended with, as the media tests compare it.
#pragma once

#include <QString>
#include <exception>

#include "peer/p2p_errors.h"
#include "test_support/task_outcome.h"

namespace pelmar::media_testing {

// Empty when there was no error; "other: …" for an exception that is not a P2pException.
inline QString codeOf(const std::exception_ptr& error, QString* message = nullptr) {
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const P2pException& e) {
        if (message) {
            *message = e.message();
        }
        return e.code();
    } catch (const std::exception& e) {
        return QString("other: ") + e.what();
    }
}

template <typename T>
QString errorCode(const testing::TaskOutcome<T>& outcome, QString* message = nullptr) {
    return codeOf(outcome.error, message);
}

}  // namespace pelmar::media_testing
