#pragma once

#include <QCoroTask>
#include <QCoroTimer>

#include <chrono>
#include <exception>

class QObject;

namespace tavren {

// Starts a task without waiting for it. Anything it throws is logged instead of being lost,
// since nobody awaits the task.
void startDetached(QCoro::Task<> task, const char *what);

// Waits on the event loop without blocking it.
QCoro::Task<> delay(std::chrono::milliseconds duration);

// QCoro 0.8 moves from a non-const lvalue given to co_return: a remembered value (a member, a
// cached state) goes back as `co_return copyOf(value);` or the first caller empties it.
template <class T> T copyOf(const T &value)
{
    return value;
}

// Text of an exception for log lines.
QString describeException(std::exception_ptr error);

} // namespace tavren
