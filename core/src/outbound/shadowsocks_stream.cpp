// Shadowsocks AEAD over any lower stream: the salt and the target's address go out at once (so
// targets that speak first work), every write is sealed into chunks, every read opened.
#include "errors.h"
#include "outbound/address.h"
#include "outbound/answer_deadline.h"
#include "outbound/protocols.h"
#include "outbound/shadowsocks.h"

#include <cstring>

namespace clash {

namespace {

constexpr size_t kFirstReadSize = 4096;
constexpr size_t kMaxReadSize = 256 * 1024;

class ShadowsocksStream final : public LayeredStream {
public:
    ShadowsocksStream(StreamPtr lower, const ss::Method &method, const crypto::Bytes &key)
        : LayeredStream(std::move(lower)), m_encoder(method, key), m_decoder(method, key),
          m_deadline(*m_lower, firstAnswerLimit())
    {
    }

    awaitable<asio::error_code> sendHeader(const std::vector<uint8_t> &address)
    {
        m_out.clear();
        m_encoder.seal(address.data(), address.size(), m_out);
        co_return co_await m_lower->writeAll(asio::buffer(m_out));
    }

    awaitable<std::pair<asio::error_code, size_t>> readSome(asio::mutable_buffer buffer) override
    {
        using Out = std::pair<asio::error_code, size_t>;
        while (m_plainPos >= m_plain.size()) {
            m_plain.clear();
            m_plainPos = 0;
            if (m_in.size() < kFirstReadSize)
                m_in.resize(kFirstReadSize);
            auto [ec, n] = co_await m_lower->readSome(asio::buffer(m_in));
            if (m_deadline.expired())
                co_return Out{make_error_code(asio::error::timed_out), 0};
            if (ec) {
                // A stream that stops inside a chunk was cut, not ended.
                if (ec == asio::error::eof && m_decoder.pending() > 0)
                    ec = make_error_code(asio::error::connection_reset);
                co_return Out{ec, 0};
            }
            m_deadline.answered();
            if (!m_decoder.feed(m_in.data(), n, m_plain))
                co_return Out{make_error_code(DialError::ProtocolError), 0};
            if (n == m_in.size() && m_in.size() < kMaxReadSize)
                m_in.resize(m_in.size() * 2);
        }
        const size_t n = std::min(buffer.size(), m_plain.size() - m_plainPos);
        std::memcpy(buffer.data(), m_plain.data() + m_plainPos, n);
        m_plainPos += n;
        co_return Out{asio::error_code{}, n};
    }

    awaitable<asio::error_code> writeAll(asio::const_buffer buffer) override
    {
        if (buffer.size() == 0)
            co_return asio::error_code{};
        m_out.clear();
        m_encoder.seal(static_cast<const uint8_t *>(buffer.data()), buffer.size(), m_out);
        m_deadline.sent();
        co_return co_await m_lower->writeAll(asio::buffer(m_out));
    }

private:
    ss::Encoder m_encoder;
    ss::Decoder m_decoder;
    AnswerDeadline m_deadline;
    std::vector<uint8_t> m_in;
    std::vector<uint8_t> m_plain;
    size_t m_plainPos = 0;
    std::vector<uint8_t> m_out;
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
