#include "runtime/async.h"

#include "runtime/logging.h"

#include <QString>
#include <QTimer>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace tavren {

QString describeException(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return u"unknown error"_s;
    }
}

namespace {
// Takes the task by value so it lives in this frame until it finishes.
QCoro::Task<> guard(QCoro::Task<> task, const char *what)
{
    try {
        co_await std::move(task);
    } catch (...) {
        qCCritical(lcRuntime).noquote()
            << QString::fromUtf8(what) + u" failed: "_s + describeException(std::current_exception());
    }
}
} // namespace

void startDetached(QCoro::Task<> task, const char *what)
{
    // A QCoro task starts at once; once its Task object is gone the frame frees itself at the end.
    auto detached = guard(std::move(task), what);
    Q_UNUSED(detached);
}

QCoro::Task<> delay(std::chrono::milliseconds duration)
{
    QTimer timer;
    timer.setSingleShot(true);
    // Coarse timers may fire up to 5% early; stage waits are minimums.
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(duration);
    co_await timer;
}

} // namespace tavren
