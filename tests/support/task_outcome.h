#pragma once

#include "utils/errors.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>

namespace quorvane::test {

// The result of a task run to its end: its value, or what it threw.
template <typename T> struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;

    QString errorText() const { return quorvane::errorText(error); }
    template <typename E> bool failedWith() const {
        if (!error)
            return false;
        try {
            std::rethrow_exception(error);
        } catch (const E&) {
            return true;
        } catch (...) {
            return false;
        }
    }
};

struct Done {};

// Runs `task` in a nested event loop. QCoro::waitFor alone would never return
// for a task that throws, so the failure is caught inside the loop.
template <typename T> auto waitForOutcome(QCoro::Task<T> task) {
    using Value = std::conditional_t<std::is_void_v<T>, Done, T>;
    auto wrap = [](QCoro::Task<T> inner) -> QCoro::Task<Outcome<Value>> {
        Outcome<Value> outcome;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await inner;
                outcome.value = Done{};
            } else {
                outcome.value = co_await inner;
            }
        } catch (...) {
            outcome.error = std::current_exception();
        }
        co_return outcome;
    };
    return QCoro::waitFor(wrap(std::move(task)));
}

} // namespace quorvane::test
