/*
 * Reduces the first bytes of a server's answer to a single number, keeping no state between calls.
 */
#include "outbound/replies.h"

namespace clash {

int parseConnectReply(std::string_view head)
{
    // "HTTP/1.1 200 Connection established"
    if (head.substr(0, 5) != "HTTP/")
        return 0;
    const auto space = head.find(' ');
    if (space == std::string_view::npos || space + 4 > head.size())
        return 0;
    int status = 0;
    for (size_t i = space + 1; i < space + 4; ++i) {
        const char c = head[i];
        if (c < '0' || c > '9')
            return 0;
        status = status * 10 + (c - '0');
    }
    // The code must end after three digits, so "HTTP/1.1 2000" is not taken for 200.
    if (space + 4 < head.size() && head[space + 4] != ' ' && head[space + 4] != '\r')
        return 0;
    return status < 100 ? 0 : status;
}

long vlessResponseLength(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    if (data[0] != 0)
        return -1;
    // With data[1] = 3 the header is 5 bytes long: four bytes give 0, five or more give 5.
    const size_t total = 2 + size_t(data[1]);
    return size < total ? 0 : long(total);
}

} // namespace clash
