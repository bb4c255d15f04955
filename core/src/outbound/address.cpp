/*
 * Encodes a connection target into bytes for proxy request headers and decodes a UUID's text. One
 * shared routine writes both address layouts, which differ in where the port goes and in the type
 * numbers. The encoders append to the caller's buffer.
 */
#include "outbound/address.h"

namespace clash {

namespace {

enum class Style { Socks, V2ray };

bool appendAddress(std::vector<uint8_t> &out, const Target &target, Style style)
{
    // Network byte order: port 443 becomes 0x01, 0xbb.
    const uint8_t port[2] = {uint8_t(target.port >> 8), uint8_t(target.port & 0xff)};
    if (style == Style::V2ray)
        out.insert(out.end(), port, port + 2);
    // A set ip wins over host, which is then ignored.
    if (target.ip && target.ip->is_v4()) {
        out.push_back(1);
        const auto bytes = target.ip->to_v4().to_bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else if (target.ip) {
        out.push_back(style == Style::Socks ? 4 : 3);
        const auto bytes = target.ip->to_v6().to_bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
        // The length must fit one byte. On false the V2ray layout has already appended its port,
        // so the buffer must be discarded.
        if (target.host.empty() || target.host.size() > 255)
            return false;
        out.push_back(style == Style::Socks ? 3 : 2);
        out.push_back(uint8_t(target.host.size()));
        out.insert(out.end(), target.host.begin(), target.host.end());
    }
    if (style == Style::Socks)
        out.insert(out.end(), port, port + 2);
    return true;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool appendSocksAddress(std::vector<uint8_t> &out, const Target &target)
{
    return appendAddress(out, target, Style::Socks);
}

bool appendV2rayAddress(std::vector<uint8_t> &out, const Target &target)
{
    return appendAddress(out, target, Style::V2ray);
}

bool parseUuid(const std::string &text, std::array<uint8_t, 16> &out)
{
    std::string digits;
    for (char c : text) {
        if (c != '-')
            digits += c;
    }
    // Leaves no dashes or exactly four.
    if (digits.size() != 32 || !(text.size() == 32 || text.size() == 36))
        return false;
    for (size_t i = 0; i < 16; ++i) {
        const int high = hexValue(digits[2 * i]);
        const int low = hexValue(digits[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        // "b8" gives 11 * 16 + 8 = 184. A bad digit later leaves earlier bytes written.
        out[i] = uint8_t(high * 16 + low);
    }
    return true;
}

} // namespace clash
