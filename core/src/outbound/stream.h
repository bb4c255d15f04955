// The outbound path is a chain of byte streams, each wrapping the one below:
//
//   rule/group -> node -> TCP -> [TLS] -> [WebSocket] -> protocol -> relay
//
// How a protocol layer plugs in (see dial.cpp, `protocolLayer`):
//   awaitable<Dialed> myLayer(StreamPtr lower, const Proxy &proxy, const Target &target);
// It takes ownership of `lower` (already connected, with TLS / WebSocket applied as the node
// says), does its handshake (or arranges to send its header with the first write), and returns
// a stream that carries the target's bytes: usually a class derived from `LayeredStream` that
// keeps `lower` as m_lower. On failure it returns Dialed{.error = ..., .detail = "why"}; the
// caller logs it with the node's name. The dial's one deadline is enforced outside the layer by
// closing the bottom socket, so a layer just awaits. After the dial the relay has no deadline:
// `readSomeWithin` can bound a read that a live server always answers in time, but note that
// v2ray holds VLESS's answer header back until the target's first bytes (a quiet target is not
// a dead server; tested). Parsers of peer bytes are pure functions in their own headers so that
// fuzz targets can call them.
//
// Concurrency: everything runs on the core's single event-loop thread. A stream allows one
// read and one write in flight at the same time (the relay's two pipes); a layer that must
// write from its read path (a pong, a TLS key update) serialises through an `AsyncLock`.
#pragma once

#include "net.h"

#include <deque>
#include <memory>
#include <string>
#include <utility>

namespace clash {

class Stream {
public:
    virtual ~Stream() = default;

    // Up to buffer.size() bytes; {eof, 0} at a clean end of the stream.
    virtual awaitable<std::pair<asio::error_code, size_t>> readSome(asio::mutable_buffer buffer) = 0;
    // All of it, or an error.
    virtual awaitable<asio::error_code> writeAll(asio::const_buffer buffer) = 0;
    // Ends the sending direction (half-close) where the layer can express it.
    virtual awaitable<void> shutdownSend() = 0;
    // Aborts at once: pending reads and writes of every layer end with an error. Safe to call
    // from a timer while the stream is in use; the stream stays valid until destroyed.
    virtual void close() = 0;
    // The local end of the bottom TCP connection.
    virtual tcp::endpoint localEndpoint() const = 0;
    virtual asio::any_io_executor executor() const = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

// A stream over another one; by default passes everything through.
class LayeredStream : public Stream {
public:
    explicit LayeredStream(StreamPtr lower) : m_lower(std::move(lower)) {}

    awaitable<std::pair<asio::error_code, size_t>> readSome(asio::mutable_buffer buffer) override
    {
        return m_lower->readSome(buffer);
    }
    awaitable<asio::error_code> writeAll(asio::const_buffer buffer) override
    {
        return m_lower->writeAll(buffer);
    }
    awaitable<void> shutdownSend() override { return m_lower->shutdownSend(); }
    void close() override { m_lower->close(); }
    tcp::endpoint localEndpoint() const override { return m_lower->localEndpoint(); }
    asio::any_io_executor executor() const override { return m_lower->executor(); }

protected:
    StreamPtr m_lower;
};

// What a dial or a layer hands back: a stream, or why not.
struct Dialed {
    StreamPtr stream;
    asio::error_code error;
    std::string detail; // more than error.message() says (certificate problem, server's answer)

    static Dialed fail(asio::error_code error, std::string detail = {})
    {
        return Dialed{nullptr, error, std::move(detail)};
    }
    std::string reason() const { return detail.empty() ? error.message() : error.message() + ": " + detail; }
};

// A layer signature, for tables of protocols.
struct Proxy;
using ProtocolLayer = awaitable<Dialed> (*)(StreamPtr lower, const Proxy &proxy, const Target &target);

// Reads exactly buffer.size() bytes.
awaitable<asio::error_code> readExactly(Stream &stream, asio::mutable_buffer buffer);

// readSome, but closes the stream if nothing arrives within `limit` (the error is then timed_out).
awaitable<std::pair<asio::error_code, size_t>> readSomeWithin(Stream &stream, asio::mutable_buffer buffer,
                                                              std::chrono::steady_clock::duration limit);

// Serves `prefix` before the lower stream's bytes (what a handshake read past its end).
StreamPtr withPrefix(StreamPtr lower, std::vector<uint8_t> prefix);

// A first-come-first-served lock for one event-loop thread. lock() takes it at once when free,
// so callers that queue bytes and then lock keep their order.
class AsyncLock {
public:
    explicit AsyncLock(asio::any_io_executor executor) : m_executor(std::move(executor)) {}
    awaitable<void> lock();
    void unlock();

private:
    asio::any_io_executor m_executor;
    bool m_held = false;
    std::deque<std::shared_ptr<asio::steady_timer>> m_waiters;
};

} // namespace clash
