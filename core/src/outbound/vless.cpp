// VLESS without flow: a request header with the UUID, and an answer header before the
// target's bytes. A wrong UUID shows as a close before that answer.
#include "errors.h"
#include "outbound/address.h"
#include "outbound/protocols.h"

#include <cstring>

namespace clash {

bool vlessRequest(const std::array<uint8_t, 16> &uuid, const Target &target, std::vector<uint8_t> &out)
{
    out.clear();
    out.push_back(0); // version
    out.insert(out.end(), uuid.begin(), uuid.end());
    out.push_back(0); // no addons
    out.push_back(1); // TCP
    return appendV2rayAddress(out, target);
}

namespace {

class VlessStream final : public LayeredStream {
public:
    using LayeredStream::LayeredStream;

    awaitable<std::pair<asio::error_code, size_t>> readSome(asio::mutable_buffer buffer) override
    {
        using Out = std::pair<asio::error_code, size_t>;
        while (!m_answered) {
            // Version and addons length, then the addons. v2ray sends them only with the
            // target's first bytes, so no deadline here: a quiet target is not a dead server.
            uint8_t head[2];
            auto ec = co_await readExactly(*m_lower, asio::buffer(head));
            if (ec == asio::error::eof)
                co_return Out{make_error_code(DialError::NoAnswer), 0};
            if (ec)
                co_return Out{ec, 0};
            if (vlessResponseLength(head, 2) < 0)
                co_return Out{make_error_code(DialError::ProtocolError), 0};
            std::vector<uint8_t> addons(head[1]);
            ec = co_await readExactly(*m_lower, asio::buffer(addons));
            if (ec)
                co_return Out{ec == asio::error::eof ? make_error_code(DialError::NoAnswer) : ec, 0};
            m_answered = true;
        }
        co_return co_await m_lower->readSome(buffer);
    }

private:
    bool m_answered = false;
};

} // namespace

awaitable<Dialed> vlessLayer(StreamPtr lower, const Proxy &proxy, const Target &target)
{
    std::array<uint8_t, 16> uuid{};
    if (!parseUuid(proxy.uuid, uuid))
        co_return Dialed::fail(make_error_code(DialError::Unsupported), "bad uuid");
    std::vector<uint8_t> header;
    if (!vlessRequest(uuid, target, header))
        co_return Dialed::fail(make_error_code(asio::error::host_not_found), "target not expressible");
    const auto ec = co_await lower->writeAll(asio::buffer(header));
    if (ec)
        co_return Dialed::fail(ec, "sending the VLESS request");
    co_return Dialed{std::make_unique<VlessStream>(std::move(lower)), {}, {}};
}

} // namespace clash
