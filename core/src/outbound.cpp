// Routing: from a target to the node that carries it (the dial itself is in outbound/).
#include "errors.h"
#include "net.h"
#include "text.h"

#include <algorithm>

namespace clash {

namespace {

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

} // namespace

std::string Snapshot::selectionOf(const Group &group) const
{
    const auto it = selected.find(group.name);
    if (it != selected.end())
        return it->second;
    return config->defaultSelection(group);
}

const Proxy *Snapshot::resolve(const std::string &name, std::string *chain) const
{
    std::string current = name;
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
    const bool isName = !target.ip.has_value();
    const std::string host = lower(target.host);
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
            if (!target.ip && !rule.noResolve && !resolveTried) {
                resolveTried = true;
                tcp::resolver resolver(co_await asio::this_coro::executor);
                auto [ec, results] = co_await resolver.async_resolve(target.host, "", use_nothrow);
                if (!ec) {
                    for (const auto &entry : results) {
                        const auto ip = unmapped(entry.endpoint().address());
                        if (!target.ip || (ip.is_v4() && target.ip->is_v6()))
                            target.ip = ip;
                    }
                }
            }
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
            match = target.port >= rule.portLow && target.port <= rule.portHigh;
            break;
        case RuleKind::Match:
            match = true;
            break;
        case RuleKind::Never:
            break;
        }
        if (match) {
            pick(rule.target, rule.kind == RuleKind::Match ? rule.type : rule.type + "," + rule.payload);
            co_return decision;
        }
    }
    pick("DIRECT", "no rule matched");
    co_return decision;
}

std::string base64(const std::string &in)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    while (i + 2 < in.size()) {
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
