// Target address encodings shared by the protocols, and the UUID text form.
#pragma once

#include "net.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace clash {

// SOCKS5 style (socks5, ss, trojan): ATYP(1) ADDR PORT(2); 1 IPv4, 3 name, 4 IPv6.
// False when a name is empty or longer than 255 bytes.
bool appendSocksAddress(std::vector<uint8_t> &out, const Target &target);

// V2Ray style (vmess, vless): PORT(2) ATYP(1) ADDR; 1 IPv4, 2 name, 3 IPv6.
bool appendV2rayAddress(std::vector<uint8_t> &out, const Target &target);

// "b831381d-6324-4d53-ad4f-8cda48b30811" (dashes optional) to its 16 bytes.
bool parseUuid(const std::string &text, std::array<uint8_t, 16> &out);

} // namespace clash
