// VMess (AEAD header, alterId 0) over any lower stream: the sealed request goes out at once, the
// body in masked chunks; the answer's header is checked before the first byte is handed up.
#include "errors.h"
#include "outbound/address.h"
#include "outbound/answer_deadline.h"
#include "outbound/opened_chunks.h"
#include "outbound/protocols.h"
#include "outbound/vmess.h"

#include <cstring>
#include <ctime>

namespace clash {

namespace {

// Sealed length (18), the largest size a 16-bit length can state, and the tag: 65569 bytes.
constexpr size_t kMaxResponseHeader = 18 + 0xffff + 16;

// Reads go through m_chunks and m_reader, writes through m_writer and m_out, so each direction has
// its own codec state. The first reads collect the response header in m_head; after that the bytes
// are body chunks.
class VmessStream final : public LayeredStream {
public:
    // The base class is built first and takes over `lower`, which is why the deadline is given
    // *m_lower.
    VmessStream(StreamPtr lower, const vmess::RequestSecrets &secrets)
        : LayeredStream(std::move(lower)), m_keys(vmess::responseKeys(secrets)),
          m_writer(vmess::requestWriter(secrets)), m_reader(vmess::responseReader(secrets)),
          m_deadline(*m_lower, firstAnswerLimit())
    {
    }

    // Must complete before the first writeAll, as the server needs this header to read the chunks.
    // It is separate because a constructor cannot await.
    awaitable<asio::error_code> sendHeader(const std::vector<uint8_t> &header)
    {
        co_return co_await m_lower->writeAll(asio::buffer(header));
    }

    // Each round tries stored plaintext first, then ciphertext in hand, and reads the lower stream
    // only when both yield nothing.
    awaitable<std::pair<asio::error_code, size_t>> readSome(asio::mutable_buffer buffer) override
    {
        using Out = std::pair<asio::error_code, size_t>;
        auto *out = static_cast<uint8_t *>(buffer.data());
        size_t written = 0;
        for (;;) {
            if (m_chunks.takeSpill(out, buffer.size(), written))
                co_return Out{asio::error_code{}, written};
            // Payload already copied is returned first; the end of stream is reported by the next
            // call.
            if (m_reader.finished())
                co_return written ? Out{asio::error_code{}, written} : Out{make_error_code(asio::error::eof), 0};
            if (m_chunks.hasCiphertext()) {
                if (!m_chunks.open(m_reader, out, buffer.size(), written))
                    co_return Out{make_error_code(DialError::ProtocolError), 0};
                // The head of a chunk that did not fit fills the rest of the buffer.
                if (m_chunks.spilled())
                    continue;
            }
            // Never wait for the network with data in hand: the peer may send nothing more until
            // it has been answered.
            if (written > 0)
                co_return Out{asio::error_code{}, written};
            auto [ec, n] = co_await m_lower->readSome(m_chunks.readBuffer());
            // Tested before ec so that an expired deadline shows as timed_out, whatever the
            // pending read returned.
            if (m_deadline.expired())
                co_return Out{make_error_code(asio::error::timed_out), 0};
            if (ec) {
                // The answer ends with an empty chunk; a close before it is a cut.
                if (ec == asio::error::eof)
                    ec = m_headerDone ? make_error_code(asio::error::connection_reset) : make_error_code(DialError::NoAnswer);
                co_return Out{ec, 0};
            }
            m_deadline.answered();
            m_chunks.received(n);
            if (!m_headerDone) {
                // A header may arrive over several reads, so the bytes gather in m_head and are
                // parsed from the start each time.
                m_chunks.moveTo(m_head);
                size_t consumed = 0;
                const long need = vmess::parseResponseHeader(m_keys, m_head.data(), m_head.size(), consumed);
                // A negative result means that decryption failed, the check byte differs or a
                // length is impossible.
                if (need < 0 || m_head.size() > kMaxResponseHeader)
                    co_return Out{make_error_code(DialError::ProtocolError), 0};
                if (need > 0)
                    continue;
                m_headerDone = true;
                // The body's first bytes, read with the header, are opened like the rest.
                m_chunks.putCiphertext(m_head.data() + consumed, m_head.size() - consumed);
                m_head = {};
            }
        }
    }

    awaitable<asio::error_code> writeAll(asio::const_buffer buffer) override
    {
        // An empty buffer would add nothing to the stream. After the end chunk no data may follow,
        // so later writes are dropped and still report success.
        if (buffer.size() == 0 || m_ended)
            co_return asio::error_code{};
        // The sealed bytes stay in m_out while the lower write is awaited. shutdownSend uses the
        // same buffer, so the two must not overlap.
        uint8_t *out = m_out.reserve(m_writer.sealedBound(buffer.size()));
        // Sealing advances the counter and mask stream, so chunks must reach the lower stream in
        // the order they were sealed.
        const size_t n = m_writer.seal(static_cast<const uint8_t *>(buffer.data()), buffer.size(), out);
        m_deadline.sent();
        co_return co_await m_lower->writeAll(asio::buffer(out, n));
    }

    // The end chunk says the request is over; the connection stays up for the answer.
    awaitable<void> shutdownSend() override
    {
        if (m_ended)
            co_return;
        // Set before the await, so a call made while the end chunk is still being written returns
        // at once.
        m_ended = true;
        uint8_t *out = m_out.reserve(m_writer.sealedBound(0));
        const size_t n = m_writer.sealEnd(out);
        // The result of this write is dropped, as the function returns no error.
        co_await m_lower->writeAll(asio::buffer(out, n));
    }

private:
    vmess::ResponseKeys m_keys;
    vmess::BodyWriter m_writer;
    vmess::BodyReader m_reader;
    AnswerDeadline m_deadline;
    bool m_headerDone = false;
    bool m_ended = false;
    std::vector<uint8_t> m_head;
    OpenedChunks m_chunks;
    crypto::ScratchBuffer m_out;
};

} // namespace

// Checks the settings and builds the header before touching the connection, so a bad entry sends
// nothing. Success means only that the request was written; a refusal by the server shows up in
// the first readSome.
awaitable<Dialed> vmessLayer(StreamPtr lower, const Proxy &proxy, const Target &target)
{
    if (proxy.alterId != 0)
        co_return Dialed::fail(make_error_code(DialError::Unsupported), "alterId other than 0");
    vmess::Key16 uuid{};
    if (!parseUuid(proxy.uuid, uuid))
        co_return Dialed::fail(make_error_code(DialError::Unsupported), "uuid is not a UUID");
    vmess::Security security{};
    if (!vmess::parseSecurity(proxy.cipher, security))
        co_return Dialed::fail(make_error_code(DialError::Unsupported), "cipher " + proxy.cipher);
    // The same secrets go into the header and the stream; drawing them twice would leave the
    // server with other body keys.
    const auto secrets = vmess::RequestSecrets::random(security);
    // The local clock's time becomes part of the auth id.
    const auto header = vmess::sealRequestHeader(vmess::commandKey(uuid), secrets, target, int64_t(std::time(nullptr)));
    if (header.empty())
        co_return Dialed::fail(make_error_code(asio::error::host_not_found), "target not expressible");
    auto stream = std::make_unique<VmessStream>(std::move(lower), secrets);
    const auto ec = co_await stream->sendHeader(header);
    if (ec)
        co_return Dialed::fail(ec, "sending the VMess request");
    co_return Dialed{std::move(stream), {}, {}};
}

} // namespace clash
