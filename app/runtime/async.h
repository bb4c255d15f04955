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

// Text of an exception for log lines.
QString describeException(std::exception_ptr error);

} // namespace tavren
