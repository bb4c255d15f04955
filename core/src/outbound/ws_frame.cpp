/*
 * Packs and unpacks WebSocket frame headers, masks payloads, and builds and checks the HTTP
 * upgrade that comes before the first frame. Nothing here does I/O or keeps state: callers own the
 * buffers and call again when more bytes have arrived. A connection sends wsUpgradeRequest, tests
 * the answer with wsCheckUpgradeReply against wsAcceptFor of the same key, and only then exchanges
 * frames.
 */
#include "outbound/ws_frame.h"

#include "text.h"

#include <openssl/evp.h>

#include <cstring>

namespace clash {

// Use `out` only after a 0: fin, opcode and masked are set before the size check, length and
// headerSize last. On a positive answer, call again with the same bytes and more behind them.
long parseWsFrameHeader(const uint8_t *data, size_t size, WsFrameHeader &out)
{
    if (size < 2)
        return 2;
    const uint8_t b0 = data[0];
    const uint8_t b1 = data[1];
    if (b0 & 0x70)
        return -1; // no extension was negotiated
    out.fin = (b0 & 0x80) != 0;
    out.opcode = b0 & 0x0f;
    out.masked = (b1 & 0x80) != 0;
    const uint8_t op = out.opcode;
    const bool control = op >= 0x8;
    if (op > kWsBinary && op != kWsClose && op != kWsPing && op != kWsPong)
        return -1;
    // The first two bytes fix the header's size: masked with length code 126 it is 2 + 2 + 4 = 8
    // bytes, with 127 it is 14. Nothing past them is read until that many are present.
    size_t need = 2;
    uint64_t length = b1 & 0x7f;
    if (length == 126)
        need += 2;
    else if (length == 127)
        need += 8;
    if (out.masked)
        need += 4;
    if (size < need)
        return long(need);
    size_t pos = 2;
    if (length == 126) {
        length = (uint64_t(data[2]) << 8) | data[3];
        pos = 4;
    } else if (length == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i)
            length = (length << 8) | data[2 + i];
        pos = 10;
        if (length >> 63)
            return -1;
    }
    if (control && (!out.fin || length > kWsMaxControlPayload))
        return -1;
    if (out.masked) {
        for (int i = 0; i < 4; ++i)
            out.mask[i] = data[pos + i];
        pos += 4;
    }
    out.length = length;
    out.headerSize = pos;
    return 0;
}

// XOR undoes itself, so this both masks and unmasks, and `offset` lets a payload be handled in
// pieces. With offset 5 the first loop uses mask[1], mask[2] and mask[3], then stops at i = 3,
// where 5 + 3 is a multiple of 4 and the wide pattern can start at mask[0].
void wsApplyMask(uint8_t *data, size_t size, const uint8_t mask[4], uint64_t offset)
{
    size_t i = 0;
    // Align to the mask's period, then XOR eight bytes at a time.
    while (i < size && ((offset + i) & 3) != 0) {
        data[i] ^= mask[(offset + i) & 3];
        ++i;
    }
    uint8_t wide[8];
    for (int k = 0; k < 8; ++k)
        wide[k] = mask[k & 3];
    uint64_t m;
    // Mask and data are loaded the same way, so the host's byte order does not matter, and memcpy
    // allows unaligned data.
    std::memcpy(&m, wide, 8);
    for (; i + 8 <= size; i += 8) {
        uint64_t v;
        std::memcpy(&v, data + i, 8);
        v ^= m;
        std::memcpy(data + i, &v, 8);
    }
    for (; i < size; ++i)
        data[i] ^= mask[(offset + i) & 3];
}

// A masked length of 300 (0x012C) gives 0x80 | 126 = 0xFE, then 0x01, 0x2C and the four mask
// bytes.
size_t wsWriteFrameHeader(uint8_t *out, uint8_t opcode, uint64_t length, const uint8_t *mask)
{
    size_t pos = 0;
    out[pos++] = uint8_t(0x80 | opcode);
    const uint8_t maskBit = mask ? 0x80 : 0;
    if (length < 126) {
        out[pos++] = uint8_t(maskBit | length);
    } else if (length <= 0xffff) {
        out[pos++] = uint8_t(maskBit | 126);
        out[pos++] = uint8_t(length >> 8);
        out[pos++] = uint8_t(length);
    } else {
        out[pos++] = uint8_t(maskBit | 127);
        for (int i = 7; i >= 0; --i)
            out[pos++] = uint8_t(length >> (8 * i));
    }
    if (mask) {
        for (int i = 0; i < 4; ++i)
            out[pos++] = mask[i];
    }
    return pos;
}

std::string wsAcceptFor(const std::string &key)
{
    const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
    // Four characters per three bytes begun, plus a NUL that `n` leaves out: SHA-1's 20 bytes
    // become 28 characters.
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(encoded, digest, int(length));
    return std::string(reinterpret_cast<const char *>(encoded), size_t(n));
}

std::string wsUpgradeRequest(const std::string &path, const std::string &defaultHost,
                             const std::vector<std::pair<std::string, std::string>> &headers,
                             const std::string &key)
{
    // Host is settled in a pass of its own because its line goes out before the other headers; the
    // last one given wins.
    std::string host = defaultHost;
    for (const auto &[name, value] : headers) {
        if (lower(name) == "host")
            host = value;
    }
    std::string request = "GET " + (path.empty() ? std::string("/") : path) + " HTTP/1.1\r\n";
    request += "Host: " + host + "\r\n";
    request += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    request += "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto &[name, value] : headers) {
        const std::string key2 = lower(name);
        // These lines are already written above, and a second copy could contradict the handshake.
        if (key2 == "host" || key2 == "upgrade" || key2 == "connection" || key2.rfind("sec-websocket-", 0) == 0)
            continue;
        // A header must not smuggle a line break into the request.
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
            continue;
        request += name + ": " + value + "\r\n";
    }
    // An empty result means failure, which wsLayer reports as a bad Host header.
    if (host.find_first_of("\r\n") != std::string::npos)
        return {};
    request += "\r\n";
    return request;
}

std::string wsCheckUpgradeReply(std::string_view head, const std::string &expectedAccept)
{
    const auto lineEnd = head.find("\r\n");
    const std::string_view status = head.substr(0, lineEnd);
    if (status.substr(0, 5) != "HTTP/" || status.find(' ') == std::string_view::npos)
        return "not an HTTP answer";
    const auto space = status.find(' ');
    const std::string_view code = status.substr(space + 1, 3);
    if (code != "101")
        return "server answered " + std::string(status.substr(space + 1));
    bool upgrade = false;
    bool connection = false;
    bool accept = false;
    // Names, Upgrade and Connection ignore case, and Connection may be a list such as "keep-alive,
    // Upgrade". The accept value is compared exactly, since base64 is case-sensitive. If a header
    // repeats, its last value decides.
    if (lineEnd != std::string_view::npos) {
        for (const auto &line : headLines(std::string(head), lineEnd + 2)) {
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            const std::string name = lower(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t") + 1);
            if (name == "upgrade")
                upgrade = lower(value) == "websocket";
            else if (name == "connection")
                connection = lower(value).find("upgrade") != std::string::npos;
            else if (name == "sec-websocket-accept")
                accept = value == expectedAccept;
        }
    }
    if (!upgrade || !connection)
        return "answer is not a WebSocket upgrade";
    if (!accept)
        return "wrong Sec-WebSocket-Accept";
    return {};
}

} // namespace clash
