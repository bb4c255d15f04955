// Parsers of what servers answer during a handshake: pure functions over bytes (fuzzed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace clash {

// An upstream HTTP proxy's answer to CONNECT, from a complete head ("HTTP/1.1 200 ...\r\n...")
// without its blank line: the status code, or 0 when it is not an HTTP answer.
int parseConnectReply(std::string_view head);

// The length of VLESS's answer header once `size` bytes are known (0: need more; -1: not a
// VLESS answer).
long vlessResponseLength(const uint8_t *data, size_t size);

} // namespace clash
