/*
 * Turns YAML configuration text into a checked Config, or into an error message that names the
 * offending entry. Control runs from loadConfigFile through parseConfigText, which screens the
 * text, loads the node tree and hands it to buildConfig. buildConfig reads the general settings,
 * then proxies, groups and rules in that order, because each later section is checked against
 * names the earlier ones registered. There are two grades of failure: fail() throws and rejects
 * the whole configuration, while unsupported() keeps a node in the list but marks it unusable. The
 * lookups at the end serve the finished Config through its name indexes.
 */
#include "config.h"
#include "outbound/shadowsocks.h"
#include "outbound/vmess.h"
#include "text.h"

#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <unordered_set>

namespace clash {

namespace {

// Goes through unsigned char because std::toupper is undefined for negative values other than EOF,
// which a plain char holding a UTF-8 byte can be.
std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

std::string trim(const std::string &s)
{
    const auto first = s.find_first_not_of(" \t\r\n");
    // Text of nothing but whitespace comes back empty, so callers can test for a blank value with
    // empty() after trimming. Past this point a last character is sure to exist.
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// Thrown by fail() and turned into a LoadResult in parseConfigText. It does not derive from
// std::exception, so it needs its own catch clause there, and it must not leave that function.
struct ConfigError {
    std::string message;
};

[[noreturn]] void fail(const std::string &message)
{
    throw ConfigError{message};
}

// Walks the event stream before a node tree is built: a tree with an alias inside its own anchor
// would be cyclic, and aliases nested in aliases can stand for far more nodes than the text holds.
class SafetyCheck final : public YAML::EventHandler {
public:
    // Counts nodes as if each alias were written out in full. Take a list of ten scalars (11
    // nodes), a list of ten aliases to it (1 + 10 * 11 = 111), then ten aliases to that (1111),
    // and so on: the seventh level is 11,111,111 and passes, while the eighth goes over at its
    // second alias, though the text is still tiny.
    static constexpr uint64_t kMaxExpandedNodes = 20'000'000;

    void OnDocumentStart(const YAML::Mark &) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark &, YAML::anchor_t anchor) override { leaf(anchor); }
    void OnScalar(const YAML::Mark &, const std::string &, YAML::anchor_t anchor,
                  const std::string &) override
    {
        leaf(anchor);
    }
    void OnAlias(const YAML::Mark &mark, YAML::anchor_t anchor) override
    {
        // A node that is still open has no final size yet, and an alias to it would make the tree
        // contain itself. Checking the whole stack catches an alias at any depth below its anchor,
        // not just a direct child.
        for (const auto &open : m_open) {
            // The parser counts lines from zero, hence the + 1 in the message.
            if (open.anchor == anchor)
                fail("alias refers to its own enclosing node at line " + std::to_string(mark.line + 1));
        }
        // A finished anchor adds its full expanded size, which already includes the aliases inside
        // it, so nested aliases multiply without being walked again.
        const auto it = m_sizes.find(anchor);
        add(it == m_sizes.end() ? 1 : it->second);
    }
    void OnSequenceStart(const YAML::Mark &, const std::string &, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override
    {
        // The count starts at 1 for the container itself; its children are added to it as their
        // events arrive.
        m_open.push_back({anchor, 1});
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark &, const std::string &, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override
    {
        m_open.push_back({anchor, 1});
    }
    void OnMapEnd() override { close(); }

private:
    struct Open {
        YAML::anchor_t anchor;
        uint64_t count;
    };

    void leaf(YAML::anchor_t anchor)
    {
        if (anchor != YAML::NullAnchor)
            m_sizes[anchor] = 1;
        add(1);
    }
    // Pops before adding, so that the finished container's size goes to its parent. Adding first
    // would count it into itself. The size is stored under the anchor here because only now is it
    // complete.
    void close()
    {
        const Open done = m_open.back();
        m_open.pop_back();
        if (done.anchor != YAML::NullAnchor)
            m_sizes[done.anchor] = done.count;
        add(done.count);
    }
    // Charges n nodes to the innermost open container, or to the document total when none is open.
    // Stored sizes have passed this same limit, so one step adds at most 20 million to a count of
    // at most 20 million and the sum cannot overflow.
    void add(uint64_t n)
    {
        uint64_t &target = m_open.empty() ? m_total : m_open.back().count;
        target += n;
        if (target > kMaxExpandedNodes || m_total > kMaxExpandedNodes)
            fail("document expands to too many nodes");
    }

    // Containers whose end event has not come yet, outermost first. Start events push and end
    // events pop, so back() is the one being filled.
    std::vector<Open> m_open;
    // Expanded size of each anchored node that is complete.
    std::unordered_map<YAML::anchor_t, uint64_t> m_sizes;
    uint64_t m_total = 0;
};

// The node must be defined: yaml-cpp throws its own exception when asked for the type of a node
// that a missing key yields. Optional keys therefore go through optionalScalar or a check made
// beforehand.
std::string scalar(const YAML::Node &node, const char *what)
{
    if (!node.IsScalar())
        fail(std::string(what) + " must be a scalar");
    return node.Scalar();
}

// A missing or null key gives 0 even when allowZero is false, so a caller that requires a port has
// to test for 0 itself, as readProxy does. allowZero only decides whether a written 0 is accepted.
int portValue(const YAML::Node &node, const char *what, bool allowZero)
{
    if (!node.IsDefined() || node.IsNull())
        return 0;
    const std::string text = trim(scalar(node, what));
    char *end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The test on *end rejects trailing text such as "80x". A number too large for long is clamped
    // by strtol to the largest long, which the 65535 bound then rejects.
    if (text.empty() || *end != '\0' || value < (allowZero ? 0 : 1) || value > 65535)
        fail(std::string(what) + " is not a valid port: " + text);
    return int(value);
}

// A missing or null key reads as false. Where the default may be something else, the caller has to
// check for the key first, as readGroup does for lazy.
bool boolValue(const YAML::Node &node, const char *what)
{
    if (!node.IsDefined() || node.IsNull())
        return false;
    const std::string text = lower(trim(scalar(node, what)));
    if (text == "true" || text == "yes" || text == "on")
        return true;
    if (text == "false" || text == "no" || text == "off")
        return false;
    fail(std::string(what) + " is not a boolean: " + text);
}

// Knows more types than readProxy can set up. A type found here without a reader there is listed
// as unsupported, while one missing from this table gives an empty string and makes readProxy
// reject the configuration.
std::string apiTypeOf(const std::string &type)
{
    static const std::unordered_map<std::string, std::string> types = {
        {"http", "Http"},         {"socks5", "Socks5"},
        {"ss", "Shadowsocks"},    {"ssr", "ShadowsocksR"},
        {"vmess", "Vmess"},       {"vless", "Vless"},
        {"trojan", "Trojan"},     {"snell", "Snell"},
        {"hysteria", "Hysteria"}, {"hysteria2", "Hysteria2"},
        {"tuic", "Tuic"},         {"wireguard", "WireGuard"},
        {"ssh", "Ssh"},           {"direct", "Direct"},
        {"reject", "Reject"},
    };
    const auto it = types.find(lower(type));
    return it == types.end() ? std::string() : it->second;
}

// IsDefined has to come first, since IsNull throws on the node a missing key yields.
bool defined(const YAML::Node &node)
{
    return node.IsDefined() && !node.IsNull();
}

std::string optionalScalar(const YAML::Node &node, const char *what)
{
    return defined(node) ? scalar(node, what) : std::string();
}

// Marks a node as listed but unusable, with the reason the log gives when it is dialed.
void unsupported(Proxy &proxy, std::string reason)
{
    proxy.kind = ProxyKind::Unsupported;
    proxy.unsupportedReason = std::move(reason);
}

bool looksLikeUuid(const std::string &text)
{
    std::string digits;
    for (char c : text) {
        if (c != '-')
            digits += c;
    }
    // The two lengths fix the number of dashes: 36 characters with 32 left after removing dashes
    // means four dashes, and 32 with 32 means none. What remains must be hexadecimal digits.
    return (text.size() == 36 || text.size() == 32) && digits.size() == 32 &&
           std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// TLS and WebSocket settings shared by vmess, vless, trojan and TLS-wrapped http / socks5:
// `tls`, `servername` / `sni`, `skip-cert-verify`, `alpn`, `network`, and the WebSocket's
// `ws-opts` {path, headers} or the older `ws-path` / `ws-headers`. False (and the node marked
// unsupported) for a transport this core does not have.
bool readTransport(const YAML::Node &node, Proxy &proxy)
{
    TransportOptions &t = proxy.transport;
    t.tls = boolValue(node["tls"], "tls");
    t.serverName = trim(optionalScalar(node["servername"], "servername"));
    // servername wins when both keys are given; sni is consulted only if servername is missing or
    // blank.
    if (t.serverName.empty())
        t.serverName = trim(optionalScalar(node["sni"], "sni"));
    t.skipCertVerify = boolValue(node["skip-cert-verify"], "skip-cert-verify");
    const YAML::Node alpn = node["alpn"];
    if (defined(alpn)) {
        // Accepts a YAML list or one comma-separated string, so "h2, http/1.1" and [h2, http/1.1]
        // both give two entries.
        if (alpn.IsSequence()) {
            for (const auto &item : alpn)
                t.alpn.push_back(trim(scalar(item, "alpn")));
        } else {
            std::stringstream in(scalar(alpn, "alpn"));
            std::string item;
            while (std::getline(in, item, ','))
                t.alpn.push_back(trim(item));
        }
        // Drops blank entries, such as the one between the commas of "h2,,http/1.1", so an empty
        // protocol name is never offered.
        t.alpn.erase(std::remove(t.alpn.begin(), t.alpn.end(), std::string()), t.alpn.end());
    }
    const std::string network = lower(trim(optionalScalar(node["network"], "network")));
    if (network == "ws") {
        t.websocket = true;
    } else if (!network.empty() && network != "tcp") {
        // Returns at once so that the caller stops too and its later checks cannot replace this
        // reason with another.
        unsupported(proxy, "network " + network);
        return false;
    }
    // For tcp the WebSocket keys are not even read, so a malformed ws-opts on such a node is not
    // an error.
    if (!t.websocket)
        return true;
    auto readHeaders = [&](const YAML::Node &headers) {
        if (!defined(headers))
            return;
        if (!headers.IsMap())
            fail("proxy " + proxy.name + ": WebSocket headers must be a map");
        // Appended as pairs in the order yaml-cpp iterates the map, with names and values kept
        // exactly as written, untrimmed.
        for (const auto &entry : headers)
            t.wsHeaders.emplace_back(scalar(entry.first, "header name"), scalar(entry.second, "header value"));
    };
    const YAML::Node opts = node["ws-opts"];
    // The two styles are not merged. Once ws-opts is present, ws-path and ws-headers are ignored,
    // even if ws-opts has no path of its own.
    if (defined(opts)) {
        if (!opts.IsMap())
            fail("proxy " + proxy.name + ": ws-opts must be a map");
        const std::string path = optionalScalar(opts["path"], "ws-opts path");
        // An empty or missing path leaves the default that TransportOptions gives wsPath.
        if (!path.empty())
            t.wsPath = path;
        readHeaders(opts["headers"]);
    } else {
        const std::string path = optionalScalar(node["ws-path"], "ws-path");
        if (!path.empty())
            t.wsPath = path;
        readHeaders(node["ws-headers"]);
    }
    // The path goes into an HTTP request line, which needs a leading slash: "ws" becomes "/ws".
    if (t.wsPath.front() != '/')
        t.wsPath = "/" + t.wsPath;
    return true;
}

// http and socks5 upstreams, plain or inside TLS (`tls: true`).
void readHttpSocks(const YAML::Node &node, Proxy &proxy, const std::string &type)
{
    proxy.username = optionalScalar(node["username"], "username");
    proxy.password = optionalScalar(node["password"], "password");
    proxy.kind = type == "http" ? ProxyKind::Http : ProxyKind::Socks5;
    if (!readTransport(node, proxy))
        return;
    // These speak to their server directly; a `network` other than tcp is not theirs.
    if (proxy.transport.websocket)
        unsupported(proxy, "network ws on an " + type + " node");
}

// trojan: always TLS; tcp or ws.
void readTrojan(const YAML::Node &node, Proxy &proxy)
{
    proxy.kind = ProxyKind::Trojan;
    proxy.password = optionalScalar(node["password"], "password");
    if (!readTransport(node, proxy))
        return;
    // Has to follow readTransport, which sets tls from the node and gives false when the key is
    // missing.
    proxy.transport.tls = true;
    if (proxy.password.empty())
        unsupported(proxy, "no password");
}

// vless without flow: tcp or ws, TLS optional.
void readVless(const YAML::Node &node, Proxy &proxy)
{
    // Set before readTransport, which may replace it with Unsupported.
    proxy.kind = ProxyKind::Vless;
    proxy.uuid = trim(optionalScalar(node["uuid"], "uuid"));
    if (!readTransport(node, proxy))
        return;
    const std::string flow = trim(optionalScalar(node["flow"], "flow"));
    if (!flow.empty())
        unsupported(proxy, "flow " + flow);
    else if (!looksLikeUuid(proxy.uuid))
        unsupported(proxy, "uuid is not a UUID");
}

// ss: an AEAD cipher and a password. Plugins wrap the stream in framings not built in here.
void readShadowsocks(const YAML::Node &node, Proxy &proxy)
{
    proxy.kind = ProxyKind::Shadowsocks;
    proxy.cipher = lower(trim(optionalScalar(node["cipher"], "cipher")));
    proxy.password = optionalScalar(node["password"], "password");
    const std::string plugin = trim(optionalScalar(node["plugin"], "plugin"));
    // readTransport is not called here, so tls and network keys on an ss node are not looked at. A
    // plugin is reported ahead of a bad cipher, so a node with both shows the plugin as its
    // reason.
    if (!plugin.empty())
        unsupported(proxy, "plugin " + plugin);
    else if (!ss::findMethod(proxy.cipher))
        unsupported(proxy, "cipher " + (proxy.cipher.empty() ? std::string("(none)") : proxy.cipher));
}

// vmess with the AEAD header (alterId 0): a body cipher, tcp or ws, TLS optional.
void readVmess(const YAML::Node &node, Proxy &proxy)
{
    proxy.kind = ProxyKind::Vmess;
    proxy.uuid = trim(optionalScalar(node["uuid"], "uuid"));
    proxy.cipher = lower(trim(optionalScalar(node["cipher"], "cipher")));
    // A missing cipher becomes "auto" before parseSecurity sees it further down.
    if (proxy.cipher.empty())
        proxy.cipher = "auto";
    const std::string alterId = trim(optionalScalar(node["alterId"], "alterId"));
    char *end = nullptr;
    const long alter = alterId.empty() ? 0 : std::strtol(alterId.c_str(), &end, 10);
    // Text that is no number from 0 to 65535 rejects the whole configuration, while a valid
    // non-zero value only marks this node unsupported below. end is still null when alterId is
    // empty, so the emptiness test must come before *end.
    if (!alterId.empty() && (*end != '\0' || alter < 0 || alter > 65535))
        fail("proxy " + proxy.name + ": alterId is not a number: " + alterId);
    proxy.alterId = int(alter);
    if (!readTransport(node, proxy))
        return;
    // Filled only to learn whether the cipher name is known; the node keeps the name, not this
    // value.
    vmess::Security security{};
    if (proxy.alterId != 0)
        unsupported(proxy, "alterId " + alterId + " (only the AEAD header, alterId 0, is built in)");
    else if (!looksLikeUuid(proxy.uuid))
        unsupported(proxy, "uuid is not a UUID");
    else if (!vmess::parseSecurity(proxy.cipher, security))
        unsupported(proxy, "cipher " + proxy.cipher);
}

// Builds one node from its map. Entries are numbered from 1 in messages until the name is known,
// and by name after that.
Proxy readProxy(const YAML::Node &node, size_t index)
{
    const std::string where = "proxy #" + std::to_string(index + 1);
    if (!node.IsMap())
        fail(where + " is not a map");
    Proxy proxy;
    // The temporary string behind c_str() lives until the end of the full expression, so the
    // pointer stays valid throughout the call. Storing it in a variable for later use would leave
    // it dangling.
    proxy.name = scalar(node["name"], (where + " name").c_str());
    if (proxy.name.empty())
        fail(where + " has an empty name");
    const std::string type = lower(trim(scalar(node["type"], (where + " type").c_str())));
    proxy.type = apiTypeOf(type);
    if (proxy.type.empty())
        fail("proxy " + proxy.name + " has an unknown type: " + type);
    // direct and reject return before the server and port checks because they have no remote end.
    // Other types need both, including those that end up unsupported.
    if (type == "direct") {
        proxy.kind = ProxyKind::Direct;
        return proxy;
    }
    if (type == "reject") {
        proxy.kind = ProxyKind::Reject;
        return proxy;
    }
    proxy.server = trim(scalar(node["server"], (where + " server").c_str()));
    if (proxy.server.empty())
        fail("proxy " + proxy.name + " has no server");
    // portValue has already limited the value to 0 to 65535, so the narrowing loses nothing. Zero
    // can only mean that the key is missing or null.
    proxy.port = uint16_t(portValue(node["port"], (where + " port").c_str(), false));
    if (proxy.port == 0)
        fail("proxy " + proxy.name + " has no port");
    if (type == "http" || type == "socks5")
        readHttpSocks(node, proxy, type);
    else if (type == "trojan")
        readTrojan(node, proxy);
    else if (type == "vless")
        readVless(node, proxy);
    else if (type == "ss")
        readShadowsocks(node, proxy);
    else if (type == "vmess")
        readVmess(node, proxy);
    else
        unsupported(proxy, "type " + type + " is not built in");
    return proxy;
}

// Stores members as plain names without looking them up, since a group may list one defined
// further down. buildConfig resolves them once all groups are read.
Group readGroup(const YAML::Node &node, size_t index)
{
    const std::string where = "proxy group #" + std::to_string(index + 1);
    if (!node.IsMap())
        fail(where + " is not a map");
    Group group;
    group.name = scalar(node["name"], (where + " name").c_str());
    if (group.name.empty())
        fail(where + " has an empty name");
    const std::string type = lower(trim(scalar(node["type"], (where + " type").c_str())));
    // Maps the configured spelling to the internal kind and the type name kept in group.type, so
    // "select" becomes GroupKind::Select and "Selector".
    static const std::unordered_map<std::string, std::pair<GroupKind, const char *>> kinds = {
        {"select", {GroupKind::Select, "Selector"}},
        {"url-test", {GroupKind::UrlTest, "URLTest"}},
        {"fallback", {GroupKind::Fallback, "Fallback"}},
        {"load-balance", {GroupKind::LoadBalance, "LoadBalance"}},
        {"relay", {GroupKind::Relay, "Relay"}},
    };
    const auto kind = kinds.find(type);
    if (kind == kinds.end())
        fail("group " + group.name + " has an unknown type: " + type);
    group.kind = kind->second.first;
    group.type = kind->second.second;
    const YAML::Node members = node["proxies"];
    if (members.IsDefined() && !members.IsNull()) {
        if (!members.IsSequence())
            fail("group " + group.name + ": proxies must be a list");
        for (const auto &member : members)
            group.members.push_back(scalar(member, "group member"));
    }
    if (group.members.empty())
        fail("group " + group.name + " has no proxies");
    // Other kinds skip this block, so url, interval and similar keys on them are neither used nor
    // checked.
    if (group.selfTesting()) {
        // Reads one optional integer within inclusive bounds. A missing or null key leaves out
        // untouched, which keeps the default from Group.
        auto number = [&](const char *key, int low, int high, int &out) {
            const YAML::Node value = node[key];
            if (!value.IsDefined() || value.IsNull())
                return;
            const std::string text = trim(scalar(value, key));
            char *end = nullptr;
            const long parsed = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || parsed < low || parsed > high)
                fail("group " + group.name + ": " + key + " must be a number from " + std::to_string(low) +
                     " to " + std::to_string(high));
            out = int(parsed);
        };
        if (node["url"].IsDefined() && !node["url"].IsNull())
            group.testUrl = trim(scalar(node["url"], "url"));
        number("interval", 0, 86400 * 7, group.intervalSeconds);
        number("tolerance", 0, 60000, group.toleranceMs);
        number("timeout", 1, 60000, group.timeoutMs);
        // boolValue gives false for a missing key, so this guard is what preserves the default of
        // group.lazy.
        if (node["lazy"].IsDefined())
            group.lazy = boolValue(node["lazy"], "lazy");
        if (group.kind == GroupKind::LoadBalance && node["strategy"].IsDefined() && !node["strategy"].IsNull()) {
            const std::string strategy = lower(trim(scalar(node["strategy"], "strategy")));
            if (strategy == "round-robin")
                group.strategy = BalanceStrategy::RoundRobin;
            else if (strategy == "consistent-hashing")
                group.strategy = BalanceStrategy::ConsistentHashing;
            else
                fail("group " + group.name + " has an unknown strategy: " + strategy);
        }
    }
    return group;
}

// Splits the line on commas into type, payload, target and options, with MATCH having no payload.
// Types are case-insensitive, but targets are compared as written when buildConfig looks them up.
Rule readRule(const std::string &text, size_t index)
{
    std::vector<std::string> fields;
    std::stringstream in(text);
    std::string field;
    while (std::getline(in, field, ','))
        fields.push_back(trim(field));
    // std::getline yields no empty field after a final comma. Adding it makes "MATCH," fail for
    // its empty target, and keeps a logical rule ending in a comma from taking a piece of its
    // nested text as target.
    if (!text.empty() && text.back() == ',')
        fields.emplace_back();
    const std::string where = "rule #" + std::to_string(index + 1) + " (" + text + ")";
    if (fields.size() < 2)
        fail(where + " is incomplete");

    Rule rule;
    rule.type = upper(fields[0]);
    // Types accepted so that a configuration using them still loads. They become RuleKind::Never,
    // yet their payload and target must still be present and the target must exist.
    static const std::unordered_set<std::string> neverMatching = {
        "SRC-IP-CIDR",  "SRC-PORT", "PROCESS-NAME", "PROCESS-PATH", "GEOSITE",
        "DOMAIN-REGEX", "RULE-SET", "IP-ASN",       "IN-PORT",      "NETWORK",
    };
    if (rule.type == "MATCH" || rule.type == "FINAL") {
        rule.kind = RuleKind::Match;
        rule.target = fields[1];
    } else if (rule.type == "AND" || rule.type == "OR" || rule.type == "NOT") {
        // Logical rules carry nested commas; only their target matters to a core that never matches them.
        rule.kind = RuleKind::Never;
        // "AND,((DOMAIN,a.com),(NETWORK,UDP)),DIRECT" splits into six fields, with the nested
        // parts cut at arbitrary places, but the last one is still DIRECT.
        rule.target = fields.back();
    } else {
        if (fields.size() < 3)
            fail(where + " has no target");
        rule.payload = fields[1];
        rule.target = fields[2];
        for (size_t i = 3; i < fields.size(); ++i) {
            if (lower(fields[i]) == "no-resolve")
                rule.noResolve = true;
        }
        if (rule.payload.empty())
            fail(where + " has an empty payload");
        if (rule.type == "DOMAIN") {
            rule.kind = RuleKind::Domain;
            // Domain payloads are stored in lower case, so the code that matches them has to
            // compare against a lower-case host name.
            rule.payload = lower(rule.payload);
        } else if (rule.type == "DOMAIN-SUFFIX") {
            rule.kind = RuleKind::DomainSuffix;
            rule.payload = lower(rule.payload);
            // ".example.com" and "example.com" are stored alike, so matching does not have to
            // handle a leading dot.
            if (rule.payload.front() == '.')
                rule.payload.erase(0, 1);
        } else if (rule.type == "DOMAIN-KEYWORD") {
            rule.kind = RuleKind::DomainKeyword;
            rule.payload = lower(rule.payload);
        } else if (rule.type == "IP-CIDR" || rule.type == "IP-CIDR6") {
            rule.kind = RuleKind::IpCidr;
            if (!parseCidr(rule.payload, rule.cidr))
                fail(where + " has an invalid network");
        } else if (rule.type == "GEOIP") {
            rule.kind = RuleKind::GeoIp;
            rule.payload = upper(rule.payload);
        } else if (rule.type == "DST-PORT") {
            rule.kind = RuleKind::DstPort;
            const auto dash = rule.payload.find('-');
            // "8000-9000" gives low 8000 and high 9000. Without a dash, find returns npos, substr
            // takes the whole text, and "443" becomes the range 443 to 443. A dash at either end
            // leaves one side empty, which is rejected below.
            const std::string low = rule.payload.substr(0, dash);
            const std::string high = dash == std::string::npos ? low : rule.payload.substr(dash + 1);
            char *end1 = nullptr;
            char *end2 = nullptr;
            rule.portLow = int(std::strtol(low.c_str(), &end1, 10));
            rule.portHigh = int(std::strtol(high.c_str(), &end2, 10));
            if (low.empty() || high.empty() || *end1 || *end2 || rule.portLow < 0 || rule.portHigh > 65535 ||
                rule.portLow > rule.portHigh)
                fail(where + " has an invalid port range");
        } else if (neverMatching.count(rule.type)) {
            rule.kind = RuleKind::Never;
        } else {
            fail(where + " has an unknown type");
        }
    }
    // Must happen before the target is looked up: REJECT is always registered by buildConfig,
    // while REJECT-DROP is not.
    if (rule.target == "REJECT-DROP")
        rule.target = "REJECT";
    if (rule.target.empty())
        fail(where + " has an empty target");
    return rule;
}

// Depth-first search over groups that contain groups. With A listing B and B listing A, visiting A
// marks it 1, visiting B marks it 1, and B then finds A still at 1 and fails. Following such a
// loop to find an actual node would never end.
void checkGroupCycles(const Config &config)
{
    // 0 unvisited, 1 on the path, 2 done
    std::vector<int> state(config.groups.size(), 0);
    // A std::function because the lambda has to call itself by name.
    std::function<void(size_t)> visit = [&](size_t index) {
        state[index] = 1;
        for (const auto &member : config.groups[index].members) {
            const auto it = config.groupIndex.find(member);
            // Members that are not groups are proxies and end the path; buildConfig has already
            // rejected names that are neither.
            if (it == config.groupIndex.end())
                continue;
            if (state[it->second] == 1)
                fail("group " + config.groups[index].name + " contains itself through " + member);
            // A group in state 2 is skipped, so one shared by several parents is walked once and
            // is not mistaken for a cycle.
            if (state[it->second] == 0)
                visit(it->second);
        }
        state[index] = 2;
    };
    for (size_t i = 0; i < config.groups.size(); ++i) {
        if (state[i] == 0)
            visit(i);
    }
}

// Throws ConfigError on the first problem, so a returned Config has passed all the checks here.
// The order matters: built-in nodes, configured nodes, groups, member check, cycle check, GLOBAL,
// then rules.
std::shared_ptr<Config> buildConfig(const YAML::Node &root)
{
    auto config = std::make_shared<Config>();
    if (root.IsNull() || !root.IsDefined()) {
        // An empty file is a configuration of defaults.
    } else if (!root.IsMap()) {
        fail("the top level is not a map");
    }
    General &g = config->general;
    if (root.IsMap()) {
        g.port = portValue(root["port"], "port", true);
        g.socksPort = portValue(root["socks-port"], "socks-port", true);
        g.mixedPort = portValue(root["mixed-port"], "mixed-port", true);
        g.allowLan = boolValue(root["allow-lan"], "allow-lan");
        g.ipv6 = boolValue(root["ipv6"], "ipv6");
        if (root["bind-address"].IsDefined() && !root["bind-address"].IsNull()) {
            g.bindAddress = trim(scalar(root["bind-address"], "bind-address"));
            // "*" is not parsed, so ec stays clear and it passes. Anything else must be a literal
            // IP address; host names are not resolved.
            asio::error_code ec;
            if (g.bindAddress != "*")
                asio::ip::make_address(g.bindAddress, ec);
            if (ec || g.bindAddress.empty())
                fail("bind-address is not an address: " + g.bindAddress);
        }
        if (root["mode"].IsDefined() && !root["mode"].IsNull() &&
            !parseMode(scalar(root["mode"], "mode"), g.mode))
            fail("unknown mode: " + root["mode"].Scalar());
        if (root["log-level"].IsDefined() && !root["log-level"].IsNull() &&
            !parseLogLevel(scalar(root["log-level"], "log-level"), g.logLevel))
            fail("unknown log-level: " + root["log-level"].Scalar());
        if (root["tunnel-idle-timeout"].IsDefined() && !root["tunnel-idle-timeout"].IsNull()) {
            const std::string text = trim(scalar(root["tunnel-idle-timeout"], "tunnel-idle-timeout"));
            char *end = nullptr;
            const long value = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || value < 1 || value > 86400)
                fail("tunnel-idle-timeout must be 1 to 86400 seconds");
            g.tunnelIdleSeconds = int(value);
        }
        if (root["secret"].IsDefined() && !root["secret"].IsNull())
            g.secret = scalar(root["secret"], "secret");
        const YAML::Node auth = root["authentication"];
        if (auth.IsDefined() && !auth.IsNull()) {
            if (!auth.IsSequence())
                fail("authentication must be a list");
            for (const auto &entry : auth) {
                const std::string text = scalar(entry, "authentication entry");
                // Splits at the first colon, so a password may contain colons: "user:a:b" gives
                // user and a:b. The user part must not be empty, but the password may be.
                const auto colon = text.find(':');
                if (colon == std::string::npos || colon == 0)
                    fail("authentication entries are user:password");
                g.authentication.push_back({text.substr(0, colon), text.substr(colon + 1)});
            }
        }
    }
    const int ports[] = {g.port, g.socksPort, g.mixedPort};
    for (int i = 0; i < 3; ++i) {
        for (int j = i + 1; j < 3; ++j) {
            // Zero means no port was set, so several zeros do not clash. Ports 7890, 0 and 7890
            // fail on the first and third.
            if (ports[i] != 0 && ports[i] == ports[j])
                fail("two listeners share port " + std::to_string(ports[i]));
        }
    }

    // Records the position before pushing, so the index equals the slot the proxy will occupy. The
    // vector must not be reordered afterwards. GLOBAL is refused here because that name is
    // reserved for the group added below.
    auto addProxy = [&](Proxy proxy) {
        if (config->proxyIndex.count(proxy.name) || proxy.name == "GLOBAL")
            fail("duplicate proxy name: " + proxy.name);
        config->proxyIndex.emplace(proxy.name, config->proxies.size());
        config->proxies.push_back(std::move(proxy));
    };
    // DIRECT and REJECT take slots 0 and 1, and defaultSelection counts on the first configured
    // node being at slot 2. Registering them first also makes a configured node or group of the
    // same name a duplicate.
    Proxy direct;
    direct.name = "DIRECT";
    direct.type = "Direct";
    direct.kind = ProxyKind::Direct;
    addProxy(direct);
    Proxy reject;
    reject.name = "REJECT";
    reject.type = "Reject";
    reject.kind = ProxyKind::Reject;
    addProxy(reject);

    const YAML::Node proxies = root.IsMap() ? root["proxies"] : YAML::Node();
    if (proxies.IsDefined() && !proxies.IsNull()) {
        if (!proxies.IsSequence())
            fail("proxies must be a list");
        // Sized once: growth by doubling leaves up to half the list's room unused.
        config->proxies.reserve(config->proxies.size() + proxies.size());
        for (size_t i = 0; i < proxies.size(); ++i)
            addProxy(readProxy(proxies[i], i));
    }

    const YAML::Node groups = root.IsMap() ? root["proxy-groups"] : YAML::Node();
    if (groups.IsDefined() && !groups.IsNull()) {
        if (!groups.IsSequence())
            fail("proxy-groups must be a list");
        for (size_t i = 0; i < groups.size(); ++i) {
            Group group = readGroup(groups[i], i);
            // Proxies and groups share one namespace, since members and rule targets are bare
            // names that could mean either.
            if (config->proxyIndex.count(group.name) || config->groupIndex.count(group.name) ||
                group.name == "GLOBAL")
                fail("duplicate name: " + group.name);
            config->groupIndex.emplace(group.name, config->groups.size());
            config->groups.push_back(std::move(group));
        }
    }
    // A separate pass after all groups are registered, so that a group may refer to one that comes
    // later in the file.
    for (const auto &group : config->groups) {
        for (const auto &member : group.members) {
            if (!config->proxyIndex.count(member) && !config->groupIndex.count(member))
                fail("group " + group.name + " refers to an unknown proxy: " + member);
        }
    }
    checkGroupCycles(*config);

    // Added after the member and cycle checks. It lists every proxy and group, so a group naming
    // GLOBAL as a member would form a loop; as the name is not indexed yet, such a group is
    // rejected as unknown. Being last also keeps configured groups at the front for
    // defaultSelection.
    Group global;
    global.name = "GLOBAL";
    global.type = "Selector";
    for (const auto &proxy : config->proxies)
        global.members.push_back(proxy.name);
    for (const auto &group : config->groups)
        global.members.push_back(group.name);
    config->groupIndex.emplace(global.name, config->groups.size());
    config->groups.push_back(std::move(global));

    const YAML::Node rules = root.IsMap() ? root["rules"] : YAML::Node();
    if (rules.IsDefined() && !rules.IsNull()) {
        if (!rules.IsSequence())
            fail("rules must be a list");
        for (size_t i = 0; i < rules.size(); ++i) {
            Rule rule = readRule(scalar(rules[i], "rule"), i);
            // By now GLOBAL is registered, so a rule may target it as well as any proxy or group.
            if (!config->proxyIndex.count(rule.target) && !config->groupIndex.count(rule.target))
                fail("rule #" + std::to_string(i + 1) + " refers to an unknown proxy: " + rule.target);
            config->rules.push_back(std::move(rule));
        }
    }
    return config;
}

} // namespace

const char *modeName(Mode mode)
{
    switch (mode) {
    case Mode::Global:
        return "global";
    case Mode::Direct:
        return "direct";
    case Mode::Rule:
        break;
    }
    // Serves Mode::Rule and also a value outside the enumerators, so the result is never null.
    return "rule";
}

// Ignores case and surrounding whitespace. On false, out keeps its earlier value, so the current
// mode survives bad input.
bool parseMode(const std::string &text, Mode &out)
{
    const std::string value = lower(trim(text));
    if (value == "rule")
        out = Mode::Rule;
    else if (value == "global")
        out = Mode::Global;
    else if (value == "direct")
        out = Mode::Direct;
    else
        return false;
    return true;
}

const char *logLevelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug:
        return "debug";
    case LogLevel::Warning:
        return "warning";
    case LogLevel::Error:
        return "error";
    case LogLevel::Silent:
        return "silent";
    case LogLevel::Info:
        break;
    }
    // As in modeName, the fallback also covers a value outside the enumerators.
    return "info";
}

bool parseLogLevel(const std::string &text, LogLevel &out)
{
    const std::string value = lower(trim(text));
    if (value == "debug")
        out = LogLevel::Debug;
    else if (value == "info")
        out = LogLevel::Info;
    else if (value == "warning")
        out = LogLevel::Warning;
    else if (value == "error")
        out = LogLevel::Error;
    else if (value == "silent")
        out = LogLevel::Silent;
    else
        return false;
    return true;
}

bool parseCidr(const std::string &text, Cidr &out)
{
    const auto slash = text.find('/');
    const std::string address = text.substr(0, slash);
    asio::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec)
        return false;
    out = Cidr{};
    out.v6 = ip.is_v6();
    const int maxPrefix = out.v6 ? 128 : 32;
    out.prefix = maxPrefix;
    if (slash != std::string::npos) {
        const std::string prefix = text.substr(slash + 1);
        char *end = nullptr;
        const long value = std::strtol(prefix.c_str(), &end, 10);
        if (prefix.empty() || *end || value < 0 || value > maxPrefix)
            return false;
        out.prefix = int(value);
    }
    if (out.v6) {
        const auto bytes = ip.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
    } else {
        const auto bytes = ip.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
    }
    return true;
}

bool Cidr::contains(const asio::ip::address &ip) const
{
    // Families never match each other, and an IPv4-mapped IPv6 address counts as IPv6 here.
    if (ip.is_v6() != v6)
        return false;
    std::array<uint8_t, 16> addr{};
    if (v6) {
        const auto b = ip.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), addr.begin());
    } else {
        const auto b = ip.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), addr.begin());
    }
    int bits = prefix;
    // Compares byte by byte while prefix bits remain. For /20 the first two bytes use mask 0xff,
    // then 4 bits are left and the third uses 0xf0. Prefix 0 never enters the loop, so it matches
    // any address of the same family.
    for (size_t i = 0; bits > 0; ++i, bits -= 8) {
        const uint8_t mask = bits >= 8 ? 0xff : uint8_t(0xff << (8 - bits));
        if ((addr[i] & mask) != (bytes[i] & mask))
            return false;
    }
    return true;
}

// Returns a pointer into the proxies vector, or null for an unknown name. It is valid only while
// this Config lives and the vector is not changed.
const Proxy *Config::findProxy(const std::string &name) const
{
    const auto it = proxyIndex.find(name);
    return it == proxyIndex.end() ? nullptr : &proxies[it->second];
}

const Group *Config::findGroup(const std::string &name) const
{
    const auto it = groupIndex.find(name);
    return it == groupIndex.end() ? nullptr : &groups[it->second];
}

std::string Config::defaultSelection(const Group &group) const
{
    if (group.name == "GLOBAL") {
        // A user switching to global mode expects a node, not DIRECT, until they pick one.
        if (groups.size() > 1)
            return groups.front().name;
        // The first two proxies are DIRECT and REJECT, so slot 2 is the first configured node.
        // With no nodes either, the return below gives GLOBAL's first member, DIRECT.
        if (proxies.size() > 2)
            return proxies[2].name;
    }
    return group.members.empty() ? std::string("DIRECT") : group.members.front();
}

// Reports failures of the parser and the checks through LoadResult instead of throwing: the config
// pointer is null and the message says why.
LoadResult parseConfigText(const std::string &text)
{
    // Names reach the client as JSON text, which must be UTF-8.
    if (const size_t bad = invalidUtf8At(text); bad != std::string::npos) {
        // Newlines before the bad byte, plus one, give its line number counted from 1.
        const auto line = std::count(text.begin(), text.begin() + long(bad), '\n') + 1;
        return {nullptr, "the configuration is not valid UTF-8 (line " + std::to_string(line) + ")"};
    }
    try {
        {
            // This first pass only streams events through SafetyCheck and has to finish before
            // YAML::Load, which would build the tree it guards against. The price is parsing the
            // text twice.
            std::istringstream in(text);
            YAML::Parser parser(in);
            SafetyCheck check;
            parser.HandleNextDocument(check);
        }
        const YAML::Node root = YAML::Load(text);
        return {buildConfig(root), {}};
    } catch (const ConfigError &e) {
        return {nullptr, e.message};
    } catch (const YAML::Exception &e) {
        return {nullptr, std::string("not a YAML document: ") + e.what()};
    } catch (const std::exception &e) {
        return {nullptr, std::string("unreadable configuration: ") + e.what()};
    }
}

// Reads the file with a size limit and passes the text on. The third value is set to true when the
// path cannot be examined or opened or is not a regular file; size and content errors leave it at
// its default.
LoadResult loadConfigFile(const std::string &path)
{
    struct stat info {};
    if (path.empty())
        return {nullptr, "no configuration file given"};
    if (::stat(path.c_str(), &info) != 0)
        return {nullptr, "cannot open " + path, true};
    // Only regular files: a FIFO or a device would block or never end.
    if (!S_ISREG(info.st_mode))
        return {nullptr, path + " is not a regular file", true};
    if (uint64_t(info.st_size) > kMaxConfigBytes)
        return {nullptr, path + " is larger than " + std::to_string(kMaxConfigBytes >> 20) + " MiB"};
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return {nullptr, "cannot open " + path, true};
    std::string text;
    // Asks for one byte more than stat reported. If a file exactly at the limit has grown since,
    // the extra byte takes the text over it and the check below catches that.
    text.resize(size_t(info.st_size) + 1);
    file.read(text.data(), std::streamsize(text.size()));
    // Cuts the buffer to what was really read. Without this, unread bytes would remain as NULs at
    // the end of the text.
    text.resize(size_t(file.gcount()));
    if (text.size() > kMaxConfigBytes)
        return {nullptr, path + " is larger than " + std::to_string(kMaxConfigBytes >> 20) + " MiB"};
    return parseConfigText(text);
}

} // namespace clash
