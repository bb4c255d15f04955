// WebSocket as the core's transport meets it from a server: the upgrade's answer head, then a
// stream of frames. Parsing must never claim bytes it was not given; our own headers parse back.
#include "outbound/ws_frame.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    const auto end = text.find("\r\n\r\n");
    (void)clash::wsCheckUpgradeReply(text.substr(0, end), clash::wsAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="));

    std::vector<uint8_t> bytes(data, data + size);
    size_t pos = 0;
    while (pos < bytes.size()) {
        clash::WsFrameHeader header;
        const long need = clash::parseWsFrameHeader(bytes.data() + pos, bytes.size() - pos, header);
        if (need < 0)
            break;
        if (need > 0) {
            if (size_t(need) <= bytes.size() - pos)
                std::abort();
            break;
        }
        if (header.headerSize < 2 || header.headerSize > 14 || header.headerSize > bytes.size() - pos)
            std::abort();
        if (header.opcode >= 0x8 && (header.length > clash::kWsMaxControlPayload || !header.fin))
            std::abort();
        pos += header.headerSize;
        const size_t n = size_t(std::min<uint64_t>(header.length, bytes.size() - pos));
        if (header.masked)
            clash::wsApplyMask(bytes.data() + pos, n, header.mask, 0);
        pos += n;
    }

    // What the client writes must read back as written.
    uint8_t mask[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < std::min<size_t>(size, 4); ++i)
        mask[i] = data[i];
    const uint64_t length = uint64_t(size) * 977;
    uint8_t head[14];
    const size_t headLength = clash::wsWriteFrameHeader(head, clash::kWsBinary, length, mask);
    clash::WsFrameHeader back;
    if (clash::parseWsFrameHeader(head, headLength, back) != 0 || back.length != length ||
        back.headerSize != headLength || !back.masked || back.opcode != clash::kWsBinary)
        std::abort();
    return 0;
}
