// The signed-in runs of the core service, and the two ways its steps wait for one another.
//
// A run lasts from init() to closeClashDaemon() (or the next init, or the service's end). Each
// step that waits takes a fence before its first wait and asks it after every wait: once its run
// has ended the step stops there, without touching the core, the store or the screens. The
// fence also says whether the owner still exists at all, so a step resumed after its service
// was deleted never reads a member.
#pragma once

#include <QTimer>
#include <QtGlobal>

#include <QCoroTask>
#include <QCoroTimer>

#include <chrono>
#include <exception>
#include <memory>

namespace tavren {

class RunFence {
public:
    RunFence() = default;
    // The run this fence was taken in is still the current one (and the owner lives).
    bool current() const { return m_state && m_state->alive && m_state->run == m_run; }
    explicit operator bool() const { return current(); }
    // The owner has not been deleted (the run may have ended).
    bool ownerAlive() const { return m_state && m_state->alive; }

private:
    friend class RunCounter;
    struct State {
        quint64 run = 0;
        bool alive = true;
    };
    RunFence(std::shared_ptr<const State> state, quint64 run) : m_state(std::move(state)), m_run(run) {}

    std::shared_ptr<const State> m_state;
    quint64 m_run = 0;
};

// Held by the owner; copies share one count.
class RunCounter {
public:
    RunCounter() : m_state(std::make_shared<RunFence::State>()) {}
    RunFence fence() const { return RunFence(m_state, m_state->run); }
    // Ends the current run: every fence taken so far fails.
    void next() { ++m_state->run; }
    // The owner is going away.
    void close() { m_state->alive = false; }

private:
    std::shared_ptr<RunFence::State> m_state;
};

struct AsyncLockTurn {
    AsyncLockTurn()
    {
        handOn.setSingleShot(true);
        // Awaited as a running timer that the release restarts at 0.
        handOn.start(std::chrono::hours(24));
    }
    QTimer handOn;
    bool done = false;
};

// One holder at a time, in the order asked. A turn is handed on from the event loop, so the code
// that follows the releasing step runs before the next holder.
class AsyncLock {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard &&) = default;
        Guard &operator=(Guard &&other)
        {
            release();
            m_turn = std::move(other.m_turn);
            return *this;
        }
        ~Guard() { release(); }
        void release()
        {
            if (!m_turn)
                return;
            m_turn->done = true;
            m_turn->handOn.start(0);
            m_turn.reset();
        }

    private:
        friend class AsyncLock;
        explicit Guard(std::shared_ptr<AsyncLockTurn> turn) : m_turn(std::move(turn)) {}
        std::shared_ptr<AsyncLockTurn> m_turn;
    };

    QCoro::Task<Guard> acquire();

private:
    std::shared_ptr<AsyncLockTurn> m_last;
};

inline QCoro::Task<AsyncLock::Guard> AsyncLock::acquire()
{
    std::shared_ptr<AsyncLockTurn> before = m_last;
    auto mine = std::make_shared<AsyncLockTurn>();
    m_last = mine;
    // The lock object may be gone once the wait ends: only the frame's own copies are used after it.
    while (before && !before->done) {
        if (!before->handOn.isActive())
            before->handOn.start(std::chrono::hours(24));
        co_await before->handOn;
    }
    co_return Guard(std::move(mine));
}

// A step that later callers join instead of starting a second one beside it: they wait for its
// end and share its outcome.
struct JoinedStep {
    JoinedStep()
    {
        finished.setSingleShot(true);
        // Awaited as a running timer that the end restarts at 0.
        finished.start(std::chrono::hours(24));
    }
    // Ends the step and wakes every caller that joined it.
    void finish(bool value, std::exception_ptr failure)
    {
        result = value;
        error = std::move(failure);
        done = true;
        finished.start(0);
    }
    QTimer finished;
    bool done = false;
    bool result = false;
    std::exception_ptr error;
    RunFence fence;
};

// Waits for a running step (by value: the step outlives whoever started it) and gives its outcome.
inline QCoro::Task<bool> joinStep(std::shared_ptr<JoinedStep> step)
{
    while (!step->done) {
        if (!step->finished.isActive())
            step->finished.start(std::chrono::hours(24));
        co_await step->finished;
    }
    if (step->error)
        std::rethrow_exception(step->error);
    const bool result = step->result;
    co_return result;
}

} // namespace tavren
