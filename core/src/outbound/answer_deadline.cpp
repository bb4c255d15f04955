#include "outbound/answer_deadline.h"

#include <cstdlib>

namespace clash {

std::chrono::steady_clock::duration firstAnswerLimit()
{
    // TAVREN_CORE_ANSWER_MS shortens it where waiting is costly (tests of refused credentials).
    static const std::chrono::steady_clock::duration limit = []() -> std::chrono::steady_clock::duration {
        const char *text = std::getenv("TAVREN_CORE_ANSWER_MS");
        const long ms = text ? std::strtol(text, nullptr, 10) : 0;
        if (ms > 0 && ms <= 600000)
            return std::chrono::milliseconds(ms);
        return kDialTimeout;
    }();
    return limit;
}

AnswerDeadline::AnswerDeadline(Stream &lower, std::chrono::steady_clock::duration limit)
    : m_state(std::make_shared<State>()), m_timer(lower.executor()), m_limit(limit)
{
    m_state->lower = &lower;
}

AnswerDeadline::~AnswerDeadline()
{
    m_state->lower = nullptr;
}

void AnswerDeadline::sent()
{
    if (m_started || m_answered)
        return;
    m_started = true;
    m_timer.expires_after(m_limit);
    // The state outlives the stream, so a handler already queued finds it gone.
    m_timer.async_wait([state = m_state](asio::error_code ec) {
        if (ec || !state->lower)
            return;
        state->expired = true;
        state->lower->close();
    });
}

void AnswerDeadline::answered()
{
    if (m_answered)
        return;
    m_answered = true;
    if (m_started && !m_state->expired) {
        // A queued handler must not close a stream that did answer.
        m_state->lower = nullptr;
        m_timer.cancel();
    }
}

} // namespace clash
