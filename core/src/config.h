// The configuration model: a Clash YAML file read into plain, immutable values.
#pragma once

#include <asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace clash {

enum class Mode { Rule, Global, Direct };
const char *modeName(Mode mode);
bool parseMode(const std::string &text, Mode &out);

enum class LogLevel { Debug, Info, Warning, Error, Silent };
const char *logLevelName(LogLevel level);
bool parseLogLevel(const std::string &text, LogLevel &out);

struct Credentials {
    std::string user;
    std::string password;
};

struct General {
    int port = 0;
    int socksPort = 0;
    int mixedPort = 0;
    bool allowLan = false;
    std::string bindAddress = "*";
    Mode mode = Mode::Rule;
    LogLevel logLevel = LogLevel::Info;
    bool ipv6 = false;
    std::vector<Credentials> authentication;
    // A tunnel whose two sides both stay silent this long is closed.
    int tunnelIdleSeconds = 300;
    // Required as "Authorization: Bearer" by the control interface when not empty.
    std::string secret;
};

enum class ProxyKind { Direct, Reject, Http, Socks5, Shadowsocks, Vmess, Vless, Trojan, Unsupported };

// How a node reaches its server below the protocol: TLS and WebSocket, as the entry says.
struct TransportOptions {
    bool tls = false;
    std::string serverName; // `sni` / `servername`; empty: the WebSocket Host, else the server
    bool skipCertVerify = false;
    std::vector<std::string> alpn; // empty: the layer's default
    bool websocket = false;        // `network: ws`
    std::string wsPath = "/";
    std::vector<std::pair<std::string, std::string>> wsHeaders; // as written (Host among them)
};

struct Proxy {
    std::string name;
    std::string type; // as the control API names it: "Http", "Socks5", "Shadowsocks", ...
    ProxyKind kind = ProxyKind::Unsupported;
    std::string server;
    uint16_t port = 0;
    std::string username;
    std::string password; // also the ss and trojan password
    TransportOptions transport;
    std::string uuid;   // vmess, vless
    std::string cipher; // ss, vmess
    int alterId = 0;    // vmess
    // Why a listed node cannot be used (kind Unsupported), for the log.
    std::string unsupportedReason;
};

enum class GroupKind { Select, UrlTest, Fallback, LoadBalance, Relay };

enum class BalanceStrategy { ConsistentHashing, RoundRobin };

struct Group {
    std::string name;
    std::string type; // "Selector", "URLTest", ...
    GroupKind kind = GroupKind::Select;
    std::vector<std::string> members;
    // Groups that test their members (url-test, fallback, load-balance). Without a test address
    // they never test and keep to their first member.
    std::string testUrl;
    int intervalSeconds = 300; // 0: tested once, when the configuration is put in force
    int toleranceMs = 0;
    int timeoutMs = 5000;
    bool lazy = true; // skip a round when nothing used the group since the last one
    BalanceStrategy strategy = BalanceStrategy::ConsistentHashing;

    bool selfTesting() const
    {
        return kind == GroupKind::UrlTest || kind == GroupKind::Fallback || kind == GroupKind::LoadBalance;
    }
};

struct Cidr {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
    int prefix = 0;
    bool contains(const asio::ip::address &ip) const;
};
bool parseCidr(const std::string &text, Cidr &out);

enum class RuleKind { Domain, DomainSuffix, DomainKeyword, IpCidr, GeoIp, DstPort, Match, Never };

struct Rule {
    RuleKind kind = RuleKind::Never;
    std::string type;    // as written, for logs
    std::string payload; // lower-cased for domain rules, upper-cased for GEOIP
    Cidr cidr;
    int portLow = 0;
    int portHigh = 0;
    bool noResolve = false;
    std::string target;
};

struct Config {
    General general;
    // DIRECT and REJECT first, then the file's proxies in order.
    std::vector<Proxy> proxies;
    // The file's groups in order, then GLOBAL.
    std::vector<Group> groups;
    std::unordered_map<std::string, size_t> proxyIndex;
    std::unordered_map<std::string, size_t> groupIndex;
    std::vector<Rule> rules;

    const Proxy *findProxy(const std::string &name) const;
    const Group *findGroup(const std::string &name) const;
    // The default member of a selector: GLOBAL prefers the first group, then the first node.
    std::string defaultSelection(const Group &group) const;
};

constexpr uint64_t kMaxConfigBytes = 16u << 20;

struct LoadResult {
    std::shared_ptr<const Config> config;
    std::string error;
    bool unreadable = false; // the file could not be read (rather than read and refused)
};

LoadResult loadConfigFile(const std::string &path);
LoadResult parseConfigText(const std::string &text);

} // namespace clash
