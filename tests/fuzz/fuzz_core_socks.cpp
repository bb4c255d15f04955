// The core's SOCKS5 parsers, in the order a connection meets them: greeting, password
// sub-negotiation, request. Each either needs more, parses within the bytes it has, or refuses.
#include "protocol.h"

#include <cstdlib>
#include <vector>

namespace {

// A step must never claim more than it was given, nor ask for less than it has.
template <typename Step> bool run(const uint8_t *&data, size_t &size, Step step)
{
    size_t consumed = 0;
    const long need = step(data, size, consumed);
    if (need < 0)
        return false;
    if (need > 0) {
        if (size_t(need) <= size)
            std::abort();
        return false;
    }
    if (consumed > size)
        std::abort();
    data += consumed;
    size -= consumed;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> methods;
    if (!run(data, size, [&](const uint8_t *d, size_t n, size_t &c) { return clash::parseSocksGreeting(d, n, methods, c); }))
        return 0;
    const bool wantsPassword = !methods.empty() && methods.front() == 2;
    if (wantsPassword) {
        std::string user;
        std::string password;
        if (!run(data, size, [&](const uint8_t *d, size_t n, size_t &c) {
                return clash::parseSocksAuth(d, n, user, password, c);
            }))
            return 0;
    }
    clash::SocksRequest request;
    if (!run(data, size, [&](const uint8_t *d, size_t n, size_t &c) { return clash::parseSocksRequest(d, n, request, c); }))
        return 0;
    if (request.refusal == 0 && (request.target.host.empty() || request.target.port == 0))
        std::abort();
    (void)request.target.display();
    return 0;
}
