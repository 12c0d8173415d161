// Shared pieces of the API client tests: the Qt application object, running a coroutine to its end,
// and checking the error a call fails with. Header-only so that only the tests that include it link
// the stand-in server.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <exception>
#include <functional>
#include <optional>

#include "api/pelmar_api_exception.h"
#include "test_support/qt_application.h"

namespace pelmar::testing {

// Runs the task on a nested event loop until it finishes and passes on its failure. (QCoro's own
// waitFor keeps waiting when the task throws.)
template <typename T>
T await(QCoro::Task<T>&& task) {
    QEventLoop loop;
    bool done = false;
    std::optional<T> result;
    std::exception_ptr error;
    auto run = [&](QCoro::Task<T> awaited) -> QCoro::Task<> {
        try {
            result.emplace(co_await std::move(awaited));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    run(std::move(task));
    if (!done) {
        loop.exec();
    }
    if (error) {
        std::rethrow_exception(error);
    }
    return std::move(*result);
}

inline void await(QCoro::Task<>&& task) {
    auto wrapped = [](QCoro::Task<> awaited) -> QCoro::Task<bool> {
        co_await std::move(awaited);
        co_return true;
    };
    await(wrapped(std::move(task)));
}

// The `PelmarApiException` that `call` fails with; a test failure when it succeeds or fails otherwise.
inline std::optional<PelmarApiException> apiErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const PelmarApiException& error) {
        return error;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "expected PelmarApiException, got: " << error.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "expected PelmarApiException, the call succeeded";
    return std::nullopt;
}

}  // namespace pelmar::testing
