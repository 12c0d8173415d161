// Running a coroutine of the application to its end in a test, with whatever it throws kept for
// the test to look at. QCoro::waitFor alone would wait forever on a task that ends in an exception.
#pragma once

#include <QCoroTask>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

namespace pelmar::testing {

// A finished task. (A struct, not a variant: a task whose value is a variant holding a monostate or
// an exception_ptr is mistaken by QCoro for an unfinished or failed task.)
template <typename T>
struct TaskOutcome {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    std::optional<Value> value;  // set when the task returned
    std::exception_ptr error;    // set when it threw

    // The value, or the task's exception rethrown.
    Value get() const {
        if (error) {
            std::rethrow_exception(error);
        }
        return *value;
    }
};

template <typename T>
QCoro::Task<TaskOutcome<T>> captureOutcome(QCoro::Task<T> task) {
    TaskOutcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            outcome.value.emplace();
        } else {
            outcome.value.emplace(co_await task);
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

template <typename T>
TaskOutcome<T> finishTask(QCoro::Task<T> task) {
    return QCoro::waitFor(captureOutcome(std::move(task)));
}

// Runs the task to its end on the event loop; its value, or what it threw rethrown.
template <typename T>
T run(QCoro::Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        finishTask(std::move(task)).get();
    } else {
        return finishTask(std::move(task)).get();
    }
}

}  // namespace pelmar::testing
