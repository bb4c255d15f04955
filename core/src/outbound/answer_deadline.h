// Servers that refuse credentials often stay silent (Shadowsocks, VMess), so a stream whose
// server speaks only after the first payload watches for the first byte back: once the first
// payload is out, an answer must come within the limit, else the stream is closed under itself.
#pragma once

#include "outbound/stream.h"

#include <chrono>
#include <memory>

namespace clash {

// How long a server may stay silent after the first payload before the stream counts as refused:
// the dial's deadline, unless TAVREN_CORE_ANSWER_MS (milliseconds) says otherwise.
std::chrono::steady_clock::duration firstAnswerLimit();

class AnswerDeadline {
public:
    AnswerDeadline(Stream &lower, std::chrono::steady_clock::duration limit);
    ~AnswerDeadline();
    AnswerDeadline(const AnswerDeadline &) = delete;
    AnswerDeadline &operator=(const AnswerDeadline &) = delete;

    // At each payload write; only the first starts the clock.
    void sent();
    // At the first bytes from the server; the watch ends.
    void answered();
    bool expired() const { return m_state->expired; }

private:
    struct State {
        Stream *lower = nullptr;
        bool expired = false;
    };
    std::shared_ptr<State> m_state;
    asio::steady_timer m_timer;
    std::chrono::steady_clock::duration m_limit;
    bool m_started = false;
    bool m_answered = false;
};

} // namespace clash
