/*
 * Helpers shared by the stream layers: filling a buffer exactly, bounding one read by a timer,
 * replaying bytes that were read too early, and a queueing lock for coroutines. Their flags and
 * queue are plain variables, so a stream, its timers and its callers must all run on one thread.
 */
#include "outbound/stream.h"

#include <cstring>

namespace clash {

awaitable<asio::error_code> readExactly(Stream &stream, asio::mutable_buffer buffer)
{
    auto *data = static_cast<uint8_t *>(buffer.data());
    size_t done = 0;
    // Short reads are joined: if 10 bytes arrive as 4 and then 6, the second pass reads into data
    // + 4.
    while (done < buffer.size()) {
        auto [ec, n] = co_await stream.readSome(asio::buffer(data + done, buffer.size() - done));
        if (ec)
            co_return ec;
        done += n;
    }
    co_return asio::error_code{};
}

awaitable<std::pair<asio::error_code, size_t>> readSomeWithin(Stream &stream, asio::mutable_buffer buffer,
                                                              std::chrono::steady_clock::duration limit)
{
    asio::steady_timer timer(stream.executor());
    // Shared with the handler because a cancelled timer's handler still runs later, when this
    // coroutine's frame may be gone.
    auto expired = std::make_shared<bool>(false);
    timer.expires_after(limit);
    timer.async_wait([expired, &stream](asio::error_code ec) {
        if (ec || *expired)
            return;
        *expired = true;
        stream.close();
    });
    auto result = co_await stream.readSome(buffer);
    // Closing makes the pending read fail with its own error, so the flag decides whether this was
    // a timeout.
    if (*expired)
        result = {make_error_code(asio::error::timed_out), 0};
    // The handler may already be queued; the flag keeps it away from a stream that may be gone.
    *expired = true;
    timer.cancel();
    co_return result;
}

namespace {

class PrefixedStream final : public LayeredStream {
public:
    PrefixedStream(StreamPtr lower, std::vector<uint8_t> prefix)
        : LayeredStream(std::move(lower)), m_prefix(std::move(prefix))
    {
    }

    awaitable<std::pair<asio::error_code, size_t>> readSome(asio::mutable_buffer buffer) override
    {
        if (m_pos < m_prefix.size()) {
            // A 5-byte prefix and a 100-byte buffer give 5 at once; waiting below for more could
            // stall on a quiet peer.
            const size_t n = std::min(buffer.size(), m_prefix.size() - m_pos);
            std::memcpy(buffer.data(), m_prefix.data() + m_pos, n);
            m_pos += n;
            if (m_pos == m_prefix.size()) {
                m_prefix.clear();
                m_prefix.shrink_to_fit();
                m_pos = 0;
            }
            co_return std::pair<asio::error_code, size_t>{asio::error_code{}, n};
        }
        co_return co_await m_lower->readSome(buffer);
    }

private:
    std::vector<uint8_t> m_prefix;
    size_t m_pos = 0;
};

} // namespace

StreamPtr withPrefix(StreamPtr lower, std::vector<uint8_t> prefix)
{
    if (prefix.empty())
        return lower;
    return std::make_unique<PrefixedStream>(std::move(lower), std::move(prefix));
}

awaitable<void> AsyncLock::lock()
{
    if (!m_held) {
        m_held = true;
        co_return;
    }
    auto waiter = std::make_shared<asio::steady_timer>(m_executor, asio::steady_timer::time_point::max());
    m_waiters.push_back(waiter);
    // unlock() hands the lock over by cancelling this timer; m_held stays true across.
    co_await waiter->async_wait(use_nothrow);
}

void AsyncLock::unlock()
{
    if (m_waiters.empty()) {
        m_held = false;
        return;
    }
    // With A and B waiting, A is woken while m_held stays true, so a newcomer queues behind B.
    auto next = std::move(m_waiters.front());
    m_waiters.pop_front();
    next->cancel();
}

} // namespace clash
