#pragma once

// Waiting for a coroutine task in a test without ever hanging the test: every wait has a hard
// limit, after which the test fails instead of waiting for its CTest timeout.

#include <QCoreApplication>
#include <QElapsedTimer>

#include <QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace orvane::test {

// What a task ended with: its value, or what it threw. A task that has not ended within the
// time limit leaves finished false.
template<typename T> struct Outcome
{
    bool finished = false;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
};

namespace detail {
template<typename T> QCoro::Task<> capture(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            outcome->value = true;
        } else {
            outcome->value = co_await task;
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->finished = true;
}
} // namespace detail

// Runs a task in a nested event loop until it ends or the limit passes.
template<typename T> Outcome<T> run(QCoro::Task<T> task, int limitMs = 30000)
{
    auto outcome = std::make_shared<Outcome<T>>();
    detail::capture(std::move(task), outcome);
    QElapsedTimer clock;
    clock.start();
    while (!outcome->finished && clock.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return *outcome;
}

template<typename T> std::exception_ptr thrownBy(QCoro::Task<T> task)
{
    const Outcome<T> outcome = run(std::move(task));
    if (!outcome.finished)
        throw std::runtime_error("the task did not finish in time");
    return outcome.error;
}

// QCoro::waitFor with a hard limit: the task's value, or what it threw; a task that has not
// ended within the limit throws, which fails the test function.
template<typename T> T waitFor(QCoro::Task<T> task, int limitMs = 60000)
{
    Outcome<T> outcome = run(std::move(task), limitMs);
    if (!outcome.finished)
        throw std::runtime_error("the task did not finish in time");
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome.value);
}

} // namespace orvane::test
