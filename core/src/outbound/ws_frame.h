// WebSocket (RFC 6455) client pieces as pure functions over bytes: the upgrade's request and
// answer, and frame headers. The stream in ws_stream.cpp and the fuzz target both use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace clash {

struct WsFrameHeader {
    bool fin = false;
    uint8_t opcode = 0;
    bool masked = false;
    uint8_t mask[4] = {0, 0, 0, 0};
    uint64_t length = 0;
    size_t headerSize = 0;
};

// Frame opcodes we act on.
constexpr uint8_t kWsContinuation = 0x0, kWsText = 0x1, kWsBinary = 0x2, kWsClose = 0x8, kWsPing = 0x9,
                  kWsPong = 0xA;
constexpr uint64_t kWsMaxControlPayload = 125;

// Parses the header at the front of `data`: 0 when complete (see `out`), the number of bytes
// needed in all when more must be read, -1 when it is not a valid frame header (reserved bits,
// unknown opcodes, a fragmented or oversized control frame, a 64-bit length with its top bit set).
long parseWsFrameHeader(const uint8_t *data, size_t size, WsFrameHeader &out);

// XORs `data` with the mask, starting `offset` bytes into the frame's payload.
void wsApplyMask(uint8_t *data, size_t size, const uint8_t mask[4], uint64_t offset);

// Writes a FIN frame header (masked when `mask` is given) into `out` (14 bytes at most);
// answers its length.
size_t wsWriteFrameHeader(uint8_t *out, uint8_t opcode, uint64_t length, const uint8_t *mask);

// Sec-WebSocket-Accept for a key: base64(SHA-1(key + GUID)).
std::string wsAcceptFor(const std::string &key);

// The upgrade request. `headers` are sent as given, after Host (taken from them when present,
// else `defaultHost`).
std::string wsUpgradeRequest(const std::string &path, const std::string &defaultHost,
                             const std::vector<std::pair<std::string, std::string>> &headers,
                             const std::string &key);

// Checks the server's answer head (without its blank line): 101, Upgrade: websocket,
// Connection: upgrade and the accept value. Empty when good, otherwise why not.
std::string wsCheckUpgradeReply(std::string_view head, const std::string &expectedAccept);

} // namespace clash
