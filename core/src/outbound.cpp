// Routing and the outbound side: DIRECT, REJECT and HTTP / SOCKS5 upstream proxies.
#include "cloexec.h"
#include "errors.h"
#include "net.h"
#include "text.h"

#include <algorithm>

namespace clash {

namespace {

// The size test must come first: for a suffix longer than s the subtraction would wrap and compare
// would throw.
bool endsWith(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

asio::ip::address unmapped(const asio::ip::address &ip)
{
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    return ip;
}

bool isLan(const asio::ip::address &ip)
{
    static const std::vector<Cidr> ranges = [] {
        std::vector<Cidr> out;
        for (const char *text : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",
                                 "169.254.0.0/16", "100.64.0.0/10", "fc00::/7", "fe80::/10", "::1/128"}) {
            Cidr cidr;
            parseCidr(text, cidr);
            out.push_back(cidr);
        }
        return out;
    }();
    return std::any_of(ranges.begin(), ranges.end(), [&](const Cidr &c) { return c.contains(ip); });
}

std::string authority(const Target &target)
{
    return target.display();
}

} // namespace

std::string Snapshot::selectionOf(const Group &group) const
{
    const auto it = selected.find(group.name);
    if (it != selected.end())
        return it->second;
    return config->defaultSelection(group);
}

// Looks for a node before a group, so a node wins when both have the same name. Names are appended
// to `chain` as they are passed, giving for example "GLOBAL -> Auto -> node1", and those passed
// stay there even when the result is null.
const Proxy *Snapshot::resolve(const std::string &name, std::string *chain) const
{
    std::string current = name;
    // Bounds the walk: groups that name each other would loop forever, but here they end in null
    // after 64 steps.
    for (int depth = 0; depth < 64; ++depth) {
        if (const Proxy *proxy = config->findProxy(current)) {
            if (chain)
                *chain += (chain->empty() ? "" : " -> ") + proxy->name;
            return proxy;
        }
        const Group *group = config->findGroup(current);
        if (!group)
            return nullptr;
        if (chain)
            *chain += (chain->empty() ? "" : " -> ") + group->name;
        switch (group->kind) {
        case GroupKind::Select:
            current = selectionOf(*group);
            break;
        case GroupKind::UrlTest:
        case GroupKind::Fallback:
        case GroupKind::LoadBalance:
            current = group->members.front();
            break;
        case GroupKind::Relay:
            // A chain of hops is not implemented; sending through its first hop alone would
            // bypass the rest, so nothing goes through it.
            return nullptr;
        }
    }
    return nullptr;
}

// The mode is looked at first, then the rules in order, and the first match wins. `target` is
// changed in place: an address looked up for an IP rule stays in target.ip, so a later dial with
// the same target connects to that address without a second lookup, and a SOCKS5 upstream is sent
// the address instead of the name.
awaitable<RouteDecision> decideRoute(const Snapshot &snapshot, Target &target)
{
    RouteDecision decision;
    auto pick = [&](const std::string &name, std::string rule) {
        decision.proxy = snapshot.resolve(name, &decision.chain);
        decision.rule = std::move(rule);
    };
    if (snapshot.general.mode == Mode::Direct) {
        pick("DIRECT", "direct mode");
        co_return decision;
    }
    if (snapshot.general.mode == Mode::Global) {
        pick("GLOBAL", "global mode");
        co_return decision;
    }
    // Fixed before any lookup, so domain rules that follow an IP rule still match by name after
    // target.ip has been filled.
    const bool isName = !target.ip.has_value();
    // Only the host is lowered here; domain payloads are compared as they stand and must already
    // be in lower case.
    const std::string host = lower(target.host);
    // Allows one lookup per decision. After a failed one, later IP rules do not wait for another;
    // a target that is already an address needs none.
    bool resolveTried = !isName;
    for (const Rule &rule : snapshot.config->rules) {
        bool match = false;
        switch (rule.kind) {
        case RuleKind::Domain:
            match = isName && host == rule.payload;
            break;
        case RuleKind::DomainSuffix:
            match = isName && (host == rule.payload || endsWith(host, "." + rule.payload));
            break;
        case RuleKind::DomainKeyword:
            match = isName && host.find(rule.payload) != std::string::npos;
            break;
        case RuleKind::IpCidr:
        case RuleKind::GeoIp:
            // A noResolve rule starts no lookup itself, yet it still uses an address that an
            // earlier rule found.
            if (!target.ip && !rule.noResolve && !resolveTried) {
                resolveTried = true;
                tcp::resolver resolver(co_await asio::this_coro::executor);
                auto [ec, results] = co_await resolver.async_resolve(target.host, "", use_nothrow);
                if (!ec) {
                    for (const auto &entry : results) {
                        const auto ip = unmapped(entry.endpoint().address());
                        // Takes the first address, then lets the first IPv4 one replace an IPv6
                        // one. From one IPv6 and two IPv4 results in that order, the second is
                        // kept.
                        if (!target.ip || (ip.is_v4() && target.ip->is_v6()))
                            target.ip = ip;
                    }
                }
            }
            // Without an address, after a failed lookup or for a name under noResolve, the rule
            // does not match and the search goes on. Country payloads likewise never match when no
            // database is loaded.
            if (target.ip) {
                if (rule.kind == RuleKind::IpCidr)
                    match = rule.cidr.contains(*target.ip);
                else if (rule.payload == "LAN")
                    match = isLan(*target.ip);
                else
                    match = snapshot.countries && snapshot.countries->lookup(*target.ip) == rule.payload;
            }
            break;
        case RuleKind::DstPort:
            // Both ends are included, so a range of 443 to 443 matches port 443 alone.
            match = target.port >= rule.portLow && target.port <= rule.portHigh;
            break;
        case RuleKind::Match:
            match = true;
            break;
        case RuleKind::Never:
            break;
        }
        // A match ends the search even if its target leads to no node. The proxy is then null and
        // the connection fails, rather than slipping through to a later rule.
        if (match) {
            pick(rule.target, rule.kind == RuleKind::Match ? rule.type : rule.type + "," + rule.payload);
            co_return decision;
        }
    }
    pick("DIRECT", "no rule matched");
    co_return decision;
}

// A known address gets one attempt, whatever `ipv6` says. A name is resolved and its addresses are
// tried in turn, IPv4 first; the result is the last attempt's error. No time limit is set here, so
// a caller that needs one must cancel the operation.
awaitable<asio::error_code> connectDirect(const Target &target, bool ipv6, tcp::socket &out)
{
    asio::error_code ec;
    if (target.ip) {
        const tcp::endpoint endpoint(*target.ip, target.port);
        openForDial(out, endpoint);
        std::tie(ec) = co_await out.async_connect(endpoint, use_nothrow);
        co_return ec;
    }
    tcp::resolver resolver(out.get_executor());
    auto [resolveError, results] =
        co_await resolver.async_resolve(target.host, std::to_string(target.port), use_nothrow);
    if (resolveError)
        co_return resolveError;
    std::vector<tcp::endpoint> endpoints;
    for (const auto &entry : results) {
        if (entry.endpoint().address().is_v4())
            endpoints.push_back(entry.endpoint());
    }
    for (const auto &entry : results) {
        // With `ipv6` off, IPv6 addresses are still used when the name has no IPv4 one, since the
        // dial could not succeed otherwise.
        if (entry.endpoint().address().is_v6() && (ipv6 || endpoints.empty()))
            endpoints.push_back(entry.endpoint());
    }
    // The answer if the list is empty; otherwise the first attempt overwrites it.
    ec = make_error_code(asio::error::host_not_found);
    for (const auto &endpoint : endpoints) {
        // A socket left by a failed attempt is closed first, because the next endpoint may belong
        // to the other address family.
        if (out.is_open()) {
            asio::error_code ignored;
            out.close(ignored);
        }
        openForDial(out, endpoint);
        std::tie(ec) = co_await out.async_connect(endpoint, use_nothrow);
        // An aborted connect means the dial was cancelled, so going on to the next address would
        // defy the cancellation.
        if (!ec || ec == asio::error::operation_aborted)
            break;
    }
    co_return ec;
}

namespace {

awaitable<asio::error_code> httpConnect(const Proxy &proxy, const Target &target, tcp::socket &out,
                                        std::vector<uint8_t> &leftover)
{
    std::string request = "CONNECT " + authority(target) + " HTTP/1.1\r\nHost: " + authority(target) + "\r\n";
    // Credentials go out with the first request, without waiting for a 407 answer. A username or a
    // password alone is enough to send them.
    if (!proxy.username.empty() || !proxy.password.empty())
        request += "Proxy-Authorization: Basic " + base64(proxy.username + ":" + proxy.password) + "\r\n";
    request += "\r\n";
    auto [writeError, written] = co_await asio::async_write(out, asio::buffer(request), use_nothrow);
    if (writeError)
        co_return writeError;
    std::string reply;
    char chunk[2048];
    size_t headEnd = std::string::npos;
    // Searches the whole reply again after each read, so a blank line split between two reads is
    // still found. The limit is tested before reading, which lets the reply reach at most 16384 +
    // 2048 bytes.
    while ((headEnd = reply.find("\r\n\r\n")) == std::string::npos) {
        if (reply.size() > 16384)
            co_return make_error_code(DialError::UpstreamBadReply);
        auto [ec, n] = co_await out.async_read_some(asio::buffer(chunk), use_nothrow);
        if (ec)
            co_return ec == asio::error::eof ? make_error_code(DialError::UpstreamBadReply) : ec;
        reply.append(chunk, n);
    }
    // "HTTP/1.1 200 Connection established"
    if (reply.compare(0, 5, "HTTP/") != 0 || reply.find(' ') == std::string::npos)
        co_return make_error_code(DialError::UpstreamBadReply);
    // A status that is not a number reads as 0 and so ends as a refusal below.
    const int status = std::atoi(reply.c_str() + reply.find(' ') + 1);
    if (status == 407)
        co_return make_error_code(DialError::UpstreamAuth);
    if (status < 200 || status > 299)
        co_return make_error_code(DialError::UpstreamRefused);
    // A read may run past the head into the tunnel's first bytes, which would be lost if not
    // handed to the caller. For "HTTP/1.1 200 OK" headEnd is 15, so the tunnel's data starts at
    // 19.
    leftover.assign(reply.begin() + long(headEnd) + 4, reply.end());
    co_return asio::error_code{};
}

// Reads exactly the bytes each reply calls for, so nothing of the tunnel is consumed and no
// leftover has to be returned.
awaitable<asio::error_code> socks5Connect(const Proxy &proxy, const Target &target, tcp::socket &out)
{
    const bool withAuth = !proxy.username.empty() || !proxy.password.empty();
    // Version 5, the number of methods, then the methods: 0 is no authentication, 2 is username
    // and password. The second is offered only when there are credentials to send.
    std::vector<uint8_t> hello = withAuth ? std::vector<uint8_t>{5, 2, 0, 2} : std::vector<uint8_t>{5, 1, 0};
    auto [e1, n1] = co_await asio::async_write(out, asio::buffer(hello), use_nothrow);
    if (e1)
        co_return e1;
    uint8_t choice[2];
    auto [e2, n2] = co_await asio::async_read(out, asio::buffer(choice), use_nothrow);
    if (e2)
        co_return e2 == asio::error::eof ? make_error_code(DialError::UpstreamBadReply) : e2;
    if (choice[0] != 5)
        co_return make_error_code(DialError::UpstreamBadReply);
    if (choice[1] == 2 && withAuth) {
        // Each length travels in one byte, so 256 would wrap to 0 and garble the message.
        if (proxy.username.size() > 255 || proxy.password.size() > 255)
            co_return make_error_code(DialError::UpstreamAuth);
        std::vector<uint8_t> auth{1, uint8_t(proxy.username.size())};
        auth.insert(auth.end(), proxy.username.begin(), proxy.username.end());
        auth.push_back(uint8_t(proxy.password.size()));
        auth.insert(auth.end(), proxy.password.begin(), proxy.password.end());
        auto [e3, n3] = co_await asio::async_write(out, asio::buffer(auth), use_nothrow);
        if (e3)
            co_return e3;
        uint8_t status[2];
        auto [e4, n4] = co_await asio::async_read(out, asio::buffer(status), use_nothrow);
        // A server that hangs up instead of sending a status is taken to have refused the
        // credentials.
        if (e4)
            co_return e4 == asio::error::eof ? make_error_code(DialError::UpstreamAuth) : e4;
        if (status[1] != 0)
            co_return make_error_code(DialError::UpstreamAuth);
    } else if (choice[1] == 0xff || (choice[1] == 2 && !withAuth)) {
        // 0xff means that no offered method was accepted. Choosing 2 when it was not offered is
        // also reported as a credentials error, since the server wants a login the node does not
        // have.
        co_return make_error_code(DialError::UpstreamAuth);
    } else if (choice[1] != 0) {
        co_return make_error_code(DialError::UpstreamBadReply);
    }

    std::vector<uint8_t> request{5, 1, 0};
    // Address types are 1 for IPv4, 4 for IPv6 and 3 for a name. A name is sent as it is, which
    // leaves the lookup to the upstream.
    if (target.ip && target.ip->is_v4()) {
        request.push_back(1);
        const auto bytes = target.ip->to_v4().to_bytes();
        request.insert(request.end(), bytes.begin(), bytes.end());
    } else if (target.ip) {
        request.push_back(4);
        const auto bytes = target.ip->to_v6().to_bytes();
        request.insert(request.end(), bytes.begin(), bytes.end());
    } else {
        if (target.host.empty() || target.host.size() > 255)
            co_return make_error_code(asio::error::host_not_found);
        request.push_back(3);
        request.push_back(uint8_t(target.host.size()));
        request.insert(request.end(), target.host.begin(), target.host.end());
    }
    // The port goes high byte first: 443 is sent as 1, 187.
    request.push_back(uint8_t(target.port >> 8));
    request.push_back(uint8_t(target.port & 0xff));
    auto [e5, n5] = co_await asio::async_write(out, asio::buffer(request), use_nothrow);
    if (e5)
        co_return e5;
    uint8_t head[4];
    auto [e6, n6] = co_await asio::async_read(out, asio::buffer(head), use_nothrow);
    if (e6)
        co_return e6 == asio::error::eof ? make_error_code(DialError::UpstreamBadReply) : e6;
    if (head[0] != 5)
        co_return make_error_code(DialError::UpstreamBadReply);
    if (head[1] != 0)
        co_return make_error_code(DialError::UpstreamRefused);
    // Then the bound address (4 or 16 bytes, or a name after its length byte) and port.
    size_t rest = 0;
    // The size depends on the address type, and an unknown type leaves no way to tell where the
    // reply ends. A name of 11 bytes leaves 13 to read, its port included.
    switch (head[3]) {
    case 1:
        rest = 4 + 2;
        break;
    case 4:
        rest = 16 + 2;
        break;
    case 3: {
        uint8_t length = 0;
        auto [e7, n7] = co_await asio::async_read(out, asio::buffer(&length, 1), use_nothrow);
        if (e7)
            co_return make_error_code(DialError::UpstreamBadReply);
        rest = size_t(length) + 2;
        break;
    }
    default:
        co_return make_error_code(DialError::UpstreamBadReply);
    }
    // The bound address is not used, but it must be read off the socket or it would be taken for
    // the target's first data.
    std::vector<uint8_t> bound(rest);
    auto [e8, n8] = co_await asio::async_read(out, asio::buffer(bound), use_nothrow);
    if (e8)
        co_return e8 == asio::error::eof ? make_error_code(DialError::UpstreamBadReply) : e8;
    co_return asio::error_code{};
}

} // namespace

// On success `out` carries the target's stream, and `leftover` holds the part of it already read,
// which must be delivered before anything read from `out`. After an error the socket may still be
// open. The referenced arguments must outlive the coroutine, while `target` is its own copy.
awaitable<asio::error_code> dialThrough(const Proxy &proxy, Target target, bool ipv6, tcp::socket &out,
                                        std::vector<uint8_t> &leftover)
{
    // Cleared before the switch, so it is empty on failure and for the kinds that never fill it.
    leftover.clear();
    switch (proxy.kind) {
    case ProxyKind::Direct:
        co_return co_await connectDirect(target, ipv6, out);
    case ProxyKind::Reject:
        co_return make_error_code(DialError::Rejected);
    case ProxyKind::Unsupported:
        co_return make_error_code(DialError::Unsupported);
    case ProxyKind::Http:
    case ProxyKind::Socks5:
        break;
    }
    // The upstream's own address may be IPv6 whatever the configuration says about targets.
    auto ec = co_await connectDirect(Target::make(proxy.server, proxy.port), true, out);
    if (ec)
        co_return ec;
    asio::error_code ignored;
    // Sends small handshake messages without delay. A failure to set this costs only latency, so
    // it is ignored.
    out.set_option(tcp::no_delay(true), ignored);
    if (proxy.kind == ProxyKind::Http)
        co_return co_await httpConnect(proxy, target, out, leftover);
    co_return co_await socks5Connect(proxy, target, out);
}

// Three bytes become four characters, and a shorter tail is padded with '=': "Man" gives "TWFu",
// "Ma" gives "TWE=" and "M" gives "TQ==". Empty input gives empty output.
std::string base64(const std::string &in)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 rather than size() - 2, which would wrap for inputs shorter than two bytes.
    while (i + 2 < in.size()) {
        // The casts to uint8_t keep bytes from 0x80 up from being sign-extended where char is
        // signed, which would spoil the neighbouring bits and the table index.
        const uint32_t v =
            (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
        i += 3;
    }
    if (i + 1 == in.size()) {
        const uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

} // namespace clash
