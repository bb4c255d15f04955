// Shadowsocks AEAD over any lower stream: the salt and the target's address go out at once (so
// targets that speak first work), every write is sealed into chunks, every read opened.
#include "errors.h"
#include "outbound/address.h"
#include "outbound/answer_deadline.h"
#include "outbound/opened_chunks.h"
#include "outbound/protocols.h"
#include "outbound/shadowsocks.h"

#include <cstring>

namespace clash {

namespace {


class ShadowsocksStream final : public LayeredStream {
public:
    ShadowsocksStream(StreamPtr lower, const ss::Method &method, const crypto::Bytes &key)
        : LayeredStream(std::move(lower)), m_encoder(method, key), m_decoder(method, key),
          m_deadline(*m_lower, firstAnswerLimit())
    {
    }

    awaitable<asio::error_code> sendHeader(const std::vector<uint8_t> &address)
    {
        uint8_t *out = m_out.reserve(m_encoder.sealedBound(address.size()));
        const size_t n = m_encoder.seal(address.data(), address.size(), out);
        co_return co_await m_lower->writeAll(asio::buffer(out, n));
    }

    awaitable<std::pair<asio::error_code, size_t>> readSome(asio::mutable_buffer buffer) override
    {
        using Out = std::pair<asio::error_code, size_t>;
        auto *out = static_cast<uint8_t *>(buffer.data());
        size_t written = 0;
        for (;;) {
            if (m_chunks.takeSpill(out, buffer.size(), written))
                co_return Out{asio::error_code{}, written};
            if (m_chunks.hasCiphertext()) {
                if (!m_chunks.open(m_decoder, out, buffer.size(), written))
                    co_return Out{make_error_code(DialError::ProtocolError), 0};
                // The head of a chunk that did not fit fills the rest of the buffer.
                if (m_chunks.spilled())
                    continue;
            }
            if (written > 0)
                co_return Out{asio::error_code{}, written};
            auto [ec, n] = co_await m_lower->readSome(m_chunks.readBuffer());
            if (m_deadline.expired())
                co_return Out{make_error_code(asio::error::timed_out), 0};
            if (ec) {
                // A stream that stops inside a chunk was cut, not ended.
                if (ec == asio::error::eof && m_decoder.pending() > 0)
                    ec = make_error_code(asio::error::connection_reset);
                co_return Out{ec, 0};
            }
            m_deadline.answered();
            m_chunks.received(n);
        }
    }

    // The length and payload chunks of a write go out sealed together in one send.
    awaitable<asio::error_code> writeAll(asio::const_buffer buffer) override
    {
        if (buffer.size() == 0)
            co_return asio::error_code{};
        const auto *data = static_cast<const uint8_t *>(buffer.data());
        uint8_t *out = m_out.reserve(m_encoder.sealedBound(buffer.size()));
        const size_t n = m_encoder.seal(data, buffer.size(), out);
        m_deadline.sent();
        co_return co_await m_lower->writeAll(asio::buffer(out, n));
    }

private:
    ss::Encoder m_encoder;
    ss::Decoder m_decoder;
    AnswerDeadline m_deadline;
    OpenedChunks m_chunks;
    crypto::ScratchBuffer m_out;
};

} // namespace

awaitable<Dialed> shadowsocksLayer(StreamPtr lower, const Proxy &proxy, const Target &target)
{
    const ss::Method *method = ss::findMethod(proxy.cipher);
    if (!method)
        co_return Dialed::fail(make_error_code(DialError::Unsupported), "cipher " + proxy.cipher);
    std::vector<uint8_t> address;
    if (!appendSocksAddress(address, target))
        co_return Dialed::fail(make_error_code(asio::error::host_not_found), "target not expressible");
    auto stream = std::make_unique<ShadowsocksStream>(std::move(lower), *method,
                                                      ss::masterKey(proxy.password, method->keySize));
    const auto ec = co_await stream->sendHeader(address);
    if (ec)
        co_return Dialed::fail(ec, "sending the Shadowsocks request");
    co_return Dialed{std::move(stream), {}, {}};
}

} // namespace clash
