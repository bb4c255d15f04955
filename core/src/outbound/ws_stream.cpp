/*
 * Makes a WebSocket connection look like a plain byte stream. wsLayer sends the upgrade over the
 * lower stream, checks the answer and hands that stream, with any bytes read past the answer's
 * head, to a WsStream. Reads strip frame headers and join payloads, while each write becomes one
 * masked binary frame. Reading also answers Ping and Close, so a read can send; a lock keeps such
 * replies from mixing with writeAll.
 */
#include "outbound/ws_stream.h"

#include "errors.h"
#include "outbound/ws_frame.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <utility>

namespace clash {

namespace {

// Tested before each read, so the reply can pass it by up to one 2048-byte chunk.
constexpr size_t kMaxUpgradeReply = 16 * 1024;

// Grows a vector without zero-filling: the read buffer is read into before it is looked at,
// and zeroing 128 KiB before each bulk read cost more than the frames' own copy.
template <class T> struct UninitAllocator : std::allocator<T> {
    // Without this, a container that rebinds its allocator could end up with plain std::allocator
    // and zero-fill again.
    template <class U> struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U> UninitAllocator(const UninitAllocator<U> &) noexcept {}
    // Called by resize() for new elements; `U` without parentheses leaves a byte uninitialised, so
    // fill() must trim what the read did not write.
    template <class U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
    template <class U, class... Args> void construct(U *p, Args &&...args)
    {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};

// Read state (m_in, m_pos, m_header, m_remaining) has no lock, so only one readSome may run at a
// time. Sending is serialised by m_writeLock.
class WsStream final : public LayeredStream {
public:
    // `buffered` holds bytes that came with the upgrade answer and are parsed before anything new
    // is read. The lock takes its executor from m_lower because `lower` has been moved from by
    // then.
    WsStream(StreamPtr lower, std::vector<uint8_t> buffered)
        : LayeredStream(std::move(lower)), m_in(buffered.begin(), buffered.end()), m_writeLock(m_lower->executor())
    {
    }

    // Payloads of every frame already buffered go up together, up to the buffer's size: a
    // server writes a frame per chunk of its own, and one frame per call would mean one
    // system call downstream per frame.
    awaitable<std::pair<asio::error_code, size_t>> readSome(asio::mutable_buffer buffer) override
    {
        using Out = std::pair<asio::error_code, size_t>;
        auto *data = static_cast<uint8_t *>(buffer.data());
        if (buffer.size() == 0)
            co_return Out{asio::error_code{}, 0};
        size_t total = 0;
        for (;;) {
            if (m_closed)
                co_return total > 0 ? Out{asio::error_code{}, total} : Out{make_error_code(asio::error::eof), 0};
            if (m_remaining > 0) {
                if (available() > 0) {
                    // Bounded by the frame, the room left and the bytes in hand: 500 remaining,
                    // 300 free and 200 buffered copies 200.
                    const size_t n = size_t(std::min<uint64_t>({m_remaining, buffer.size() - total, available()}));
                    std::memcpy(data + total, m_in.data() + m_pos, n);
                    consume(n);
                    unmask(data + total, n);
                    total += n;
                    if (total == buffer.size())
                        co_return Out{asio::error_code{}, total};
                    continue;
                }
                if (total > 0)
                    co_return Out{asio::error_code{}, total};
                // Here m_in is empty and `total` is 0. The frame has at least as many bytes left
                // as the buffer holds, so the read cannot run into the next header.
                if (m_remaining >= buffer.size()) {
                    // Payload straight into the caller's buffer: no copy for large frames.
                    auto [ec, got] = co_await m_lower->readSome(buffer);
                    // An end of stream inside a frame means cut-off data, so it must not look like
                    // a normal end.
                    if (ec)
                        co_return Out{ec == asio::error::eof ? make_error_code(DialError::ProtocolError) : ec, 0};
                    unmask(data, got);
                    co_return Out{asio::error_code{}, got};
                }
                // The frame's rest is smaller than the caller's buffer, so read through m_in,
                // where bytes of following frames can stay.
                const auto ec = co_await fill(1);
                if (ec)
                    co_return Out{ec == asio::error::eof ? make_error_code(DialError::ProtocolError) : ec, 0};
                continue;
            }
            // The next frame's header.
            WsFrameHeader header;
            const long need = parseWsFrameHeader(m_in.data() + m_pos, available(), header);
            if (need < 0) {
                // Hand up the good payload first. The bad header is not consumed, so the next call
                // meets it again with `total` at 0 and reports the error.
                if (total > 0)
                    co_return Out{asio::error_code{}, total};
                co_return Out{make_error_code(DialError::ProtocolError), 0};
            }
            // Only what is in hand is handed up without waiting; control frames wait their turn.
            if (total > 0 && (need > 0 || header.opcode > kWsBinary))
                co_return Out{asio::error_code{}, total};
            if (need > 0) {
                const auto ec = co_await fill(size_t(need));
                if (ec == asio::error::eof && available() == 0)
                    co_return Out{ec, 0}; // closed between frames without a close frame
                if (ec)
                    co_return Out{ec == asio::error::eof ? make_error_code(DialError::ProtocolError) : ec, 0};
                continue;
            }
            consume(header.headerSize);
            if (header.opcode <= kWsBinary) {
                // fin is not looked at: text, binary and continuation payloads all join the same
                // byte stream. An empty frame leaves m_remaining at 0 and the loop goes on to the
                // next header.
                m_header = header;
                m_remaining = header.length;
                continue;
            }
            // Control frames are short; read them whole.
            const auto ec = co_await fill(size_t(header.length));
            if (ec)
                co_return Out{ec == asio::error::eof ? make_error_code(DialError::ProtocolError) : ec, 0};
            // Copied before consume(), which may clear m_in.
            std::vector<uint8_t> payload(m_in.begin() + long(m_pos), m_in.begin() + long(m_pos + header.length));
            consume(size_t(header.length));
            if (header.masked)
                wsApplyMask(payload.data(), payload.size(), header.mask, 0);
            // A Pong matches neither branch and is dropped.
            if (header.opcode == kWsPing) {
                const auto pongError = co_await sendFrame(kWsPong, payload.data(), payload.size());
                if (pongError)
                    co_return Out{pongError, 0};
            } else if (header.opcode == kWsClose) {
                // Answer with the same status and treat it as the end of the stream.
                m_closed = true;
                // A close payload starts with a two-byte status; an empty one is answered with an
                // empty one. The send's result is ignored because the stream ends either way.
                const size_t echo = std::min<size_t>(payload.size(), 2);
                co_await sendFrame(kWsClose, payload.data(), echo);
                co_return Out{make_error_code(asio::error::eof), 0};
            }
        }
    }

    awaitable<asio::error_code> writeAll(asio::const_buffer buffer) override
    {
        co_return co_await sendFrame(kWsBinary, static_cast<const uint8_t *>(buffer.data()), buffer.size());
    }

    // WebSocket has no half-close: a close frame ends both directions, so nothing is sent.
    awaitable<void> shutdownSend() override { co_return; }

private:
    size_t available() const { return m_in.size() - m_pos; }
    // Unmasks the next `n` payload bytes of the current frame (servers should not mask; some do).
    void unmask(uint8_t *data, size_t n)
    {
        // The mask offset is what has already been delivered: length 1000 with 400 remaining gives
        // 600. It must be taken before m_remaining is reduced.
        if (m_header.masked)
            wsApplyMask(data, n, m_header.mask, m_header.length - m_remaining);
        m_remaining -= n;
    }
    // Moves a position instead of erasing, and resets once all is used, which keeps the capacity
    // for the next read.
    void consume(size_t n)
    {
        m_pos += n;
        if (m_pos == m_in.size()) {
            m_in.clear();
            m_pos = 0;
        }
    }

    // Waits until `need` unread bytes are in m_in. It may read far more, and on an error keeps
    // what had already arrived.
    awaitable<asio::error_code> fill(size_t need)
    {
        if (m_pos > 0 && m_pos == m_in.size()) {
            m_in.clear();
            m_pos = 0;
        }
        while (available() < need) {
            const size_t old = m_in.size();
            const size_t chunk = std::max<size_t>(need - available(), m_readSize);
            m_in.resize(old + chunk);
            auto [ec, n] = co_await m_lower->readSome(asio::buffer(m_in.data() + old, chunk));
            // Done before the error check, so unwritten bytes never count as data.
            m_in.resize(old + n);
            if (ec)
                co_return ec;
            // A full read means a bulk transfer: read more at once (quiet connections stay small).
            if (n == chunk && m_readSize < kMaxReadSize)
                m_readSize *= 2;
        }
        co_return asio::error_code{};
    }

    // Holds the lock until the lower write is done, because m_out is shared by all senders and two
    // frames must not interleave.
    awaitable<asio::error_code> sendFrame(uint8_t opcode, const uint8_t *data, size_t size)
    {
        co_await m_writeLock.lock();
        uint8_t mask[4];
        RAND_bytes(mask, sizeof mask);
        // Room for the largest header, 2 + 8 + 4 bytes, then cut to the real one: 100 payload
        // bytes need a 6-byte header, 106 in all.
        m_out.resize(14 + size);
        const size_t head = wsWriteFrameHeader(m_out.data(), opcode, size, mask);
        m_out.resize(head + size);
        if (size > 0)
            std::memcpy(m_out.data() + head, data, size);
        // Masks the copy, so the caller's data stays unchanged.
        wsApplyMask(m_out.data() + head, size, mask, 0);
        const auto ec = co_await m_lower->writeAll(asio::buffer(m_out));
        // Large one-off frames should not pin their buffer.
        if (m_out.capacity() > 512 * 1024)
            std::vector<uint8_t>().swap(m_out);
        m_writeLock.unlock();
        co_return ec;
    }

    static constexpr size_t kMaxReadSize = 128 * 1024;
    std::vector<uint8_t, UninitAllocator<uint8_t>> m_in;
    size_t m_pos = 0;
    size_t m_readSize = 4096;
    WsFrameHeader m_header;
    // Payload bytes of the current data frame not yet delivered; at 0 the next unread byte begins
    // a header.
    uint64_t m_remaining = 0;
    bool m_closed = false;
    AsyncLock m_writeLock;
    std::vector<uint8_t> m_out;
};

} // namespace

// The transport's server name is preferred over the proxy's address as Host; a Host among the
// headers overrides both later.
WsOptions wsOptionsFor(const Proxy &proxy)
{
    WsOptions options;
    options.path = proxy.transport.wsPath.empty() ? "/" : proxy.transport.wsPath;
    options.headers = proxy.transport.wsHeaders;
    options.host = proxy.transport.serverName.empty() ? proxy.server : proxy.transport.serverName;
    return options;
}

// Owns `lower` throughout: on success it moves into the WsStream, on failure it is dropped with
// the coroutine.
awaitable<Dialed> wsLayer(StreamPtr lower, WsOptions options)
{
    uint8_t nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    // Sixteen bytes encode to 24 characters and a NUL.
    unsigned char encoded[32];
    const int keyLength = EVP_EncodeBlock(encoded, nonce, sizeof nonce);
    const std::string key(reinterpret_cast<const char *>(encoded), size_t(keyLength));
    const std::string request = wsUpgradeRequest(options.path, options.host, options.headers, key);
    if (request.empty())
        co_return Dialed::fail(make_error_code(DialError::WebSocket), "bad Host header");
    auto ec = co_await lower->writeAll(asio::buffer(request));
    if (ec)
        co_return Dialed::fail(ec, "sending the WebSocket upgrade");
    std::string reply;
    char chunk[2048];
    size_t headEnd = std::string::npos;
    // Searches the whole reply each time, so a blank line split across two reads is still found.
    while ((headEnd = reply.find("\r\n\r\n")) == std::string::npos) {
        if (reply.size() > kMaxUpgradeReply)
            co_return Dialed::fail(make_error_code(DialError::WebSocket), "answer head too long");
        auto [readError, n] = co_await lower->readSome(asio::buffer(chunk));
        if (readError == asio::error::eof)
            co_return Dialed::fail(make_error_code(DialError::WebSocket), "server closed the connection");
        if (readError)
            co_return Dialed::fail(readError, "WebSocket upgrade");
        reply.append(chunk, n);
    }
    const std::string problem = wsCheckUpgradeReply(std::string_view(reply).substr(0, headEnd), wsAcceptFor(key));
    if (!problem.empty())
        co_return Dialed::fail(make_error_code(DialError::WebSocket), problem);
    // The server may send frames right behind its answer; skipping the four terminator bytes keeps
    // them for WsStream.
    std::vector<uint8_t> rest(reply.begin() + long(headEnd) + 4, reply.end());
    co_return Dialed{std::make_unique<WsStream>(std::move(lower), std::move(rest)), {}, {}};
}

} // namespace clash
