// One dial through a node: the chain of layers its entry asks for, under one deadline.
#pragma once

#include "outbound/stream.h"

#include <functional>

namespace clash {

// Lets whoever started a dial cut it short (a delay test's own time limit); the dial's
// deadline uses it as well. Whatever step is in progress (resolve, connect, a handshake
// read) ends with an error at once.
class DialCancel {
public:
    void cancel(bool timedOut = false)
    {
        if (m_done || m_cancelled)
            return;
        m_cancelled = true;
        m_timedOut = timedOut;
        if (m_abort)
            m_abort();
    }
    bool cancelled() const { return m_cancelled; }
    bool timedOut() const { return m_timedOut; }

    // For the dial: what cancel() does during the current step; nothing once done.
    void setAbort(std::function<void()> abort) { m_abort = std::move(abort); }
    void finish()
    {
        m_done = true;
        m_abort = nullptr;
    }

private:
    std::function<void()> m_abort;
    bool m_cancelled = false;
    bool m_timedOut = false;
    bool m_done = false;
};

struct DialOptions {
    bool ipv6 = false; // targets of DIRECT may be IPv6 addresses
    std::chrono::steady_clock::duration deadline = kDialTimeout;
    std::shared_ptr<DialCancel> cancel; // optional
};

// Opens a stream to `target` through `proxy`; failures come back with their reason, not logged.
awaitable<Dialed> dial(const Proxy &proxy, const Target &target, DialOptions options);

// TCP to a host (resolving names; IPv6 addresses only when `ipv6`, or when nothing else).
awaitable<Dialed> connectTcp(const Target &target, bool ipv6, DialCancel &cancel);

} // namespace clash
