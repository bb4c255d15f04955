/*
 * Parses what clients send to the proxy and to its control interface: HTTP proxy requests, the
 * SOCKS5 messages, and control requests. The parsers only look at bytes already received and keep
 * no state, so a caller gathers more and calls again from the same start. Destinations from both
 * proxy protocols go through Target::make, which gives an address one form however it was written.
 * For control calls, parseControlRequest frames the request and controlCallerAllowed then judges
 * its headers.
 */
#include "protocol.h"

#include "text.h"

#include <algorithm>

namespace clash {

namespace {

// Five digits at most keep stoi within int: 99999 converts and then fails the range check. `port`
// is written only on success.
bool parsePort(const std::string &text, uint16_t &port)
{
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), ::isdigit))
        return false;
    const int value = std::stoi(text);
    if (value < 1 || value > 65535)
        return false;
    port = uint16_t(value);
    return true;
}

// "host:port" or "[v6]:port"; `defaultPort` 0 means the port is required.
bool parseAuthority(const std::string &text, uint16_t defaultPort, Target &out)
{
    // "[::1]:443" splits into "::1" and "443", while "[::1]" leaves the port empty.
    std::string host;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                return false;
            port = text.substr(close + 2);
        }
    } else {
        // First and last colon must be the same one. With no colon, substr(0, npos) takes the
        // whole text as host.
        const auto colon = text.rfind(':');
        if (colon != std::string::npos && text.find(':') != colon)
            return false; // an IPv6 address must be in brackets
        host = text.substr(0, colon);
        if (colon != std::string::npos)
            port = text.substr(colon + 1);
    }
    if (host.empty())
        return false;
    uint16_t value = defaultPort;
    // An empty port with no default still goes to parsePort, which refuses it; with default 80,
    // "host:" gives 80.
    if (!port.empty() || defaultPort == 0) {
        if (!parsePort(port, value))
            return false;
    }
    out = Target::make(host, value);
    return true;
}

asio::ip::address unmapped(const asio::ip::address &ip)
{
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    return ip;
}

} // namespace

// Accepts a name or an address, with or without brackets. An address sets `ip` and rewrites `host`
// in its standard spelling; a name leaves `ip` unset and is not resolved here.
Target Target::make(std::string host, uint16_t port)
{
    Target target;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    asio::error_code ec;
    // The error_code form does not throw; failure simply means that the host is a name.
    const auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
        target.ip = unmapped(ip);
        host = target.ip->to_string();
    }
    target.host = std::move(host);
    target.port = port;
    return target;
}

// Restores the brackets make() removed, since "::1:443" would be ambiguous.
std::string Target::display() const
{
    const bool v6 = ip && ip->is_v6();
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The name must be passed in lower case. Gives the first match, as a pointer into `headers` that
// is valid only while they are unchanged, or null.
const std::string *HttpHead::header(const std::string &lowerName) const
{
    for (const auto &h : headers) {
        if (lower(h.first) == lowerName)
            return &h.second;
    }
    return nullptr;
}

// Expects the head without its closing blank line. On false, `out` may be partly filled.
bool parseHttpHead(std::string_view headView, HttpHead &out)
{
    const std::string head(headView);
    const auto lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto sp1 = requestLine.find(' ');
    // If no first space was found, npos is passed on as it is; npos + 1 would wrap to 0 and search
    // from the start.
    const auto sp2 = requestLine.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
    // Exactly two spaces are required, so a target containing a space is refused.
    if (sp1 == std::string::npos || sp2 == std::string::npos ||
        requestLine.find(' ', sp2 + 1) != std::string::npos)
        return false;
    out.method = requestLine.substr(0, sp1);
    out.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    out.version = requestLine.substr(sp2 + 1);
    if (out.method.empty() || out.target.empty() || out.version.rfind("HTTP/1.", 0) != 0)
        return false;
    out.headers.clear();
    const size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    for (const std::string &line : headLines(head, pos)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            return false;
        std::string value = line.substr(colon + 1);
        value.erase(0, std::min(value.size(), value.find_first_not_of(" \t")));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        out.headers.emplace_back(line.substr(0, colon), value);
    }
    return true;
}

// On success an empty `forward` means a CONNECT tunnel; otherwise it is the rewritten head to send
// upstream ahead of any body.
bool parseProxyRequest(const HttpHead &head, Target &target, std::string &forward)
{
    forward.clear();
    if (head.method == "CONNECT")
        return parseAuthority(head.target, 0, target);
    // A forward proxy takes absolute-form requests only.
    if (lower(head.target.substr(0, 7)) != "http://")
        return false;
    const std::string rest = head.target.substr(7);
    const auto pathStart = rest.find_first_of("/?#");
    std::string hostPart = rest.substr(0, pathStart);
    // Drops a "user:password@" part, so neither the target nor an added Host line carries it.
    hostPart = hostPart.substr(hostPart.find('@') == std::string::npos ? 0 : hostPart.find('@') + 1);
    std::string path = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
    // A query may follow the host directly: "h?q=1" yields "?q=1", sent as "/?q=1".
    if (path.front() != '/')
        path = "/" + path;
    if (!parseAuthority(hostPart, 80, target))
        return false;
    forward = head.method + " " + path + " " + head.version + "\r\n";
    bool hasHost = false;
    for (const auto &h : head.headers) {
        const std::string name = lower(h.first);
        // These concern the link between client and proxy, credentials included; the proxy writes
        // its own Connection line at the end.
        if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
            name == "keep-alive")
            continue;
        hasHost = hasHost || name == "host";
        forward += h.first + ": " + h.second + "\r\n";
    }
    if (!hasHost)
        forward += "Host: " + hostPart + "\r\n";
    // One request per upstream connection: the relay after it is byte for byte.
    forward += "Connection: close\r\n\r\n";
    return true;
}

// Like the other SOCKS parsers, gives 0 when complete, the total bytes needed when short, and -1
// for a wrong version. `consumed` tells where the next message starts.
long parseSocksGreeting(const uint8_t *data, size_t size, std::vector<uint8_t> &methods, size_t &consumed)
{
    if (size < 2)
        return 2;
    if (data[0] != 5)
        return -1;
    // The second byte counts the methods: 2 means four bytes in all, 0 gives an empty list.
    const size_t need = 2 + size_t(data[1]);
    if (size < need)
        return long(need);
    methods.assign(data + 2, data + need);
    consumed = need;
    return 0;
}

long parseSocksAuth(const uint8_t *data, size_t size, std::string &user, std::string &password,
                    size_t &consumed)
{
    // RFC 1929: ver 1, user, password
    if (size < 2)
        return 2;
    if (data[0] != 1)
        return -1;
    const size_t userLength = data[1];
    // Makes sure the password's length byte, at index 2 + userLength, can be read. User 4 and
    // password 6 bytes long: first 7 bytes are needed, then 13.
    if (size < 3 + userLength)
        return long(3 + userLength);
    const size_t passwordLength = data[2 + userLength];
    const size_t need = 3 + userLength + passwordLength;
    if (size < need)
        return long(need);
    user.assign(reinterpret_cast<const char *>(data + 2), userLength);
    password.assign(reinterpret_cast<const char *>(data + 3 + userLength), passwordLength);
    consumed = need;
    return 0;
}

// A well-formed request that cannot be served still gives 0, with `refusal` holding the SOCKS
// reply code, so the client can be answered; -1 is kept for a wrong version.
long parseSocksRequest(const uint8_t *data, size_t size, SocksRequest &request, size_t &consumed)
{
    if (size < 4)
        return 4;
    if (data[0] != 5)
        return -1;
    request = SocksRequest{};
    request.command = data[1];
    const uint8_t addressType = data[3];
    if (request.command != 1) {
        request.refusal = 7; // only CONNECT
        consumed = 4;
        return 0;
    }
    // Four leading bytes, four of address and two of port, high byte first; IPv6 has 16 address
    // bytes, hence 22.
    if (addressType == 1) {
        if (size < 10)
            return 10;
        asio::ip::address_v4::bytes_type bytes;
        std::copy(data + 4, data + 8, bytes.begin());
        request.target = Target::make(asio::ip::address_v4(bytes).to_string(), uint16_t((data[8] << 8) | data[9]));
        consumed = 10;
    } else if (addressType == 4) {
        if (size < 22)
            return 22;
        asio::ip::address_v6::bytes_type bytes;
        std::copy(data + 4, data + 20, bytes.begin());
        request.target =
            Target::make(asio::ip::address_v6(bytes).to_string(), uint16_t((data[20] << 8) | data[21]));
        consumed = 22;
    } else if (addressType == 3) {
        if (size < 5)
            return 5;
        const size_t length = data[4];
        // Four leading bytes, the length byte, the name and two port bytes: an 11-byte name needs
        // 18.
        if (size < 7 + length)
            return long(7 + length);
        const std::string host(reinterpret_cast<const char *>(data + 5), length);
        consumed = 7 + length;
        if (length == 0) {
            request.refusal = 4;
            return 0;
        }
        // A client may send an address as text here; make() recognises it and sets `ip`.
        request.target = Target::make(host, uint16_t((data[5 + length] << 8) | data[6 + length]));
    } else {
        request.refusal = 8; // address type not supported
        consumed = 4;
        return 0;
    }
    if (request.target.port == 0)
        request.refusal = 4;
    return 0;
}

// Starts over on each call, so pass the whole buffer again until the state is no longer
// Incomplete, then drop `consumed` bytes. Each refusal sets `close`, since the next request's
// start is not known.
ControlRequest parseControlRequest(std::string_view buffer)
{
    ControlRequest request;
    const size_t headEnd = buffer.find("\r\n\r\n");
    if (headEnd == std::string_view::npos || headEnd > kControlMaxHead) {
        // The blank line may start at kControlMaxHead at the latest and takes four bytes. With
        // kControlMaxHead + 3 bytes its last one may still be on the way; one byte more without it
        // proves the head too long.
        if (buffer.size() > kControlMaxHead + 3 || (headEnd != std::string_view::npos)) {
            request.state = ControlRequest::State::Refused;
            request.status = 431;
            request.message = "request head too large";
            request.close = true;
        }
        return request;
    }
    auto refuse = [&](int status, std::string message) {
        request.state = ControlRequest::State::Refused;
        request.status = status;
        request.message = std::move(message);
        request.close = true;
        return request;
    };
    if (!parseHttpHead(buffer.substr(0, headEnd), request.head))
        return refuse(400, "malformed request");
    // Only HTTP/1.1 stays open by default; a Connection header below can change either default.
    request.close = request.head.version != "HTTP/1.1";
    size_t contentLength = 0;
    bool seenLength = false;
    for (const auto &[rawName, value] : request.head.headers) {
        const std::string name = lower(rawName);
        if (name == "content-length") {
            char *end = nullptr;
            const unsigned long long length = std::strtoull(value.c_str(), &end, 10);
            // strtoull would accept leading blanks and signs, so the first character must be a
            // digit: "-1" and "+5" fail there, "12x" fails on the leftover. A number too large
            // saturates and meets the size limit.
            if (value.empty() || !std::isdigit(static_cast<unsigned char>(value.front())) || *end != '\0')
                return refuse(400, "malformed Content-Length");
            if (length > kControlMaxBody)
                return refuse(413, "body too large");
            // Two differing lengths would let a proxy in between read another request than ours.
            if (seenLength && size_t(length) != contentLength)
                return refuse(400, "conflicting Content-Length");
            seenLength = true;
            contentLength = size_t(length);
        } else if (name == "transfer-encoding") {
            return refuse(411, "send the body with a Content-Length");
        } else if (name == "connection") {
            const std::string v = lower(value);
            if (v == "close")
                request.close = true;
            else if (v == "keep-alive")
                request.close = false;
        }
    }
    // A head of 60 bytes, the four-byte blank line and a body of 10 need 74. Anything after that
    // is left for the next call.
    const size_t need = headEnd + 4 + contentLength;
    if (buffer.size() < need)
        return request; // Incomplete
    request.body = std::string(buffer.substr(headEnd + 4, contentLength));
    request.consumed = need;
    request.state = ControlRequest::State::Complete;
    return request;
}

// Browsers attach Origin to cross-site requests, so its presence alone refuses the call. Host must
// name this machine, because a web page whose own name resolves to loopback would send that name
// instead.
bool controlCallerAllowed(const HttpHead &head, uint16_t port)
{
    if (head.header("origin"))
        return false;
    // header() shows only the first match, so Host lines are counted to refuse duplicates.
    int hosts = 0;
    for (const auto &h : head.headers)
        hosts += lower(h.first) == "host";
    const std::string *host = head.header("host");
    if (hosts != 1 || !host)
        return false;
    const std::string value = lower(*host);
    const std::string suffix = ":" + std::to_string(port);
    // The port must be written out: for port 9090, "localhost:9090" passes and "localhost" does
    // not.
    return value == "127.0.0.1" + suffix || value == "localhost" + suffix;
}

} // namespace clash
