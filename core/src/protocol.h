// Parsers for what peers send: HTTP request heads, forward-proxy requests, SOCKS5 and
// control-interface requests. Pure functions over buffered bytes, so that they can be checked
// (and fuzzed) without sockets.
#pragma once

#include "net.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace clash {

struct HttpHead {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;

    // First header of that name (lower case), or null.
    const std::string *header(const std::string &lowerName) const;
};

// A request head without its final blank line: "METHOD target HTTP/1.x", then "Name: value"
// lines. False when malformed.
bool parseHttpHead(std::string_view head, HttpHead &out);

// Where a forward-proxy request goes: CONNECT authority, or an absolute http:// address whose
// request is rewritten into `forward` (origin form, proxy headers dropped). False when unusable.
bool parseProxyRequest(const HttpHead &head, Target &target, std::string &forward);

// SOCKS5 steps over the unread bytes. Each answers how many bytes it needs in all (more than
// `size`: read more), 0 when it parsed and set `consumed`, or -1 when the bytes are not SOCKS5.
long parseSocksGreeting(const uint8_t *data, size_t size, std::vector<uint8_t> &methods, size_t &consumed);
long parseSocksAuth(const uint8_t *data, size_t size, std::string &user, std::string &password,
                    size_t &consumed);
struct SocksRequest {
    uint8_t command = 0;
    Target target;
    // Non-zero: refuse with this reply code (unsupported address type, empty host, port 0).
    uint8_t refusal = 0;
};
long parseSocksRequest(const uint8_t *data, size_t size, SocksRequest &request, size_t &consumed);

// One request on the control interface, taken from the front of `buffer`.
struct ControlRequest {
    enum class State { Incomplete, Complete, Refused };
    State state = State::Incomplete;
    HttpHead head;
    std::string body;
    size_t consumed = 0;
    bool close = false;
    int status = 0; // for Refused
    std::string message;
};
constexpr size_t kControlMaxHead = 16 * 1024;
constexpr size_t kControlMaxBody = 1024 * 1024;
ControlRequest parseControlRequest(std::string_view buffer);

// Only the local client may drive the core: a Host naming loopback and the interface's own port
// (not a name a web page controls, as DNS rebinding would use), and no Origin (browsers add one).
bool controlCallerAllowed(const HttpHead &head, uint16_t port);

} // namespace clash
