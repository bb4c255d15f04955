/*
 * Builds the subscription's proxy configuration as YAML text from one set of parameters. Nodes are
 * gathered first, then their names are read off the finished list, and the groups and rules are
 * written from those names, so a node must be in the list before that point to be selectable. Node
 * text that cannot be used does not fail the build: it is reported on stderr and either replaced
 * by a fixed list or left out.
 */
#include "demo_internal.h"

#include <yaml-cpp/yaml.h>

#include <iostream>

namespace tavren::demo::detail {

namespace {

// Used both as the select group's name and as the target of the final MATCH rule; the two must
// agree or that rule points at no group.
constexpr const char *selectGroup = "Proxy";
// Named as real panels name theirs.
constexpr const char *autoGroup = "自动选择";
constexpr const char *fallbackGroup = "故障转移";

// Used when no live nodes are given: the demo nodes' names and default ports, so the list still
// works when they run in another process (tavren-demo-nodes).
YAML::Node fixedProxies()
{
    YAML::Node list(YAML::NodeType::Sequence);
    auto add = [&list](const char *name, const char *type, int port) {
        YAML::Node proxy;
        proxy["name"] = name;
        proxy["type"] = type;
        proxy["server"] = "127.0.0.1";
        proxy["port"] = port;
        list.push_back(proxy);
        return proxy;
    };
    add("Demo HTTP", "http", 17901);
    // A YAML::Node is a handle to shared data, so the credentials set on this one also land in the
    // entry already in the list.
    YAML::Node socks = add("Demo SOCKS5", "socks5", 17902);
    socks["username"] = "demo";
    socks["password"] = "demo-pass";
    add("Demo Black Hole", "http", 17903);
    return list;
}

// Falls back to the fixed list as a whole: one entry without a scalar name discards its valid
// neighbours too.
YAML::Node proxiesFrom(const std::string &text)
{
    if (text.empty())
        return fixedProxies();
    try {
        YAML::Node root = YAML::Load(text);
        YAML::Node list = root.IsMap() ? root["proxies"] : root;
        // A map without "proxies" ends up here as well, since the missing key gives an undefined
        // node, which is no sequence.
        if (!list.IsSequence() || list.size() == 0)
            throw std::runtime_error("no proxies list");
        for (const auto &proxy : list) {
            if (!proxy.IsMap() || !proxy["name"] || !proxy["name"].IsScalar())
                throw std::runtime_error("a proxy without a name");
        }
        return list;
    } catch (const std::exception &e) {
        std::cerr << "tavren-demo: node list not usable (" << e.what() << "), using the fixed list\n";
        return fixedProxies();
    }
}

} // namespace

// With withNodes false the result is still a complete configuration, whose select group offers
// DIRECT alone.
std::string buildSubscriptionYaml(const SubscriptionParams &params)
{
    // Typed up front so that without nodes it is written as an empty list, not as null.
    YAML::Node proxies(YAML::NodeType::Sequence);
    if (params.withNodes && !params.secondAccountNodes && !params.protocolProxiesYaml.empty()) {
        // The protocol nodes come first: fallback tries them before the demo's own nodes.
        try {
            const YAML::Node extra = YAML::Load(params.protocolProxiesYaml);
            if (!extra.IsSequence())
                throw std::runtime_error("not a list");
            // All entries are checked before the first is added, so a bad one cannot leave half
            // the list behind.
            for (const auto &proxy : extra) {
                if (!proxy.IsMap() || !proxy["name"] || !proxy["name"].IsScalar())
                    throw std::runtime_error("a proxy without a name");
            }
            for (const auto &proxy : extra)
                proxies.push_back(proxy);
        } catch (const std::exception &e) {
            std::cerr << "tavren-demo: protocol nodes not usable (" << e.what() << "), left out\n";
        }
    }
    if (params.withNodes && !params.secondAccountNodes) {
        for (const auto &proxy : proxiesFrom(params.proxiesYaml))
            proxies.push_back(proxy);
    }
    if (params.withNodes && params.secondAccountNodes) {
        // Other names and no credentials: nothing of the first account's list is in this one.
        for (const auto &proxy : proxiesFrom(params.proxiesYaml)) {
            // From the fixed list this drops "Demo SOCKS5" and keeps the other two. If every node
            // has credentials, the account gets none.
            if (proxy["password"] || proxy["uuid"] || proxy["username"])
                continue;
            // Renaming through the shared handle would change the source list, hence the deep
            // copy.
            YAML::Node own = YAML::Clone(proxy);
            const std::string name = proxy["name"].as<std::string>();
            // "Demo HTTP" becomes "Second HTTP", and a name without the prefix, such as "Edge",
            // becomes "Second Edge".
            own["name"] = name.rfind("Demo ", 0) == 0 ? "Second " + name.substr(5) : "Second " + name;
            proxies.push_back(own);
        }
    }
    if (params.withNodes && !params.secondAccountNodes) {
        // A count of 2 adds "Extra 1" and "Extra 2"; zero or less adds nothing.
        for (int i = 1; i <= params.extraNodes; ++i) {
            YAML::Node extra;
            extra["name"] = "Extra " + std::to_string(i);
            extra["type"] = "http";
            extra["server"] = "127.0.0.1";
            extra["port"] = 17901;
            proxies.push_back(extra);
        }
    }
    std::vector<std::string> names;
    // The conversion relies on the scalar name checks made above.
    for (const auto &proxy : proxies)
        names.push_back(proxy["name"].as<std::string>());

    YAML::Node config;
    // Any port but the client's own: the client rewrites it.
    config["mixed-port"] = 7890;
    config["allow-lan"] = false;
    config["mode"] = "rule";
    config["log-level"] = "info";
    config["ipv6"] = false;
    config["proxies"] = proxies;

    YAML::Node groups(YAML::NodeType::Sequence);
    YAML::Node select;
    select["name"] = selectGroup;
    select["type"] = "select";
    YAML::Node members(YAML::NodeType::Sequence);
    // These two groups are defined only when there are nodes, so they are listed under the same
    // condition; otherwise the members would name missing groups.
    if (!names.empty()) {
        members.push_back(autoGroup);
        members.push_back(fallbackGroup);
    }
    for (const auto &name : names)
        members.push_back(name);
    members.push_back("DIRECT");
    select["proxies"] = members;
    groups.push_back(select);
    if (!names.empty()) {
        YAML::Node automatic;
        automatic["name"] = autoGroup;
        automatic["type"] = "url-test";
        automatic["url"] = params.delayTestUrl;
        automatic["interval"] = 300;
        YAML::Node autoMembers(YAML::NodeType::Sequence);
        for (const auto &name : names)
            autoMembers.push_back(name);
        automatic["proxies"] = autoMembers;
        groups.push_back(automatic);

        // The first member that passed its last test, in list order.
        YAML::Node fallback;
        fallback["name"] = fallbackGroup;
        fallback["type"] = "fallback";
        fallback["url"] = params.delayTestUrl;
        fallback["interval"] = 60;
        // A list of its own: a shared one would be written as a YAML alias.
        YAML::Node fallbackMembers(YAML::NodeType::Sequence);
        for (const auto &name : names)
            fallbackMembers.push_back(name);
        fallback["proxies"] = fallbackMembers;
        groups.push_back(fallback);
    }
    config["proxy-groups"] = groups;

    if (params.ruleProviders) {
        YAML::Node provider;
        provider["type"] = "http";
        provider["behavior"] = "domain";
        provider["url"] = params.apiBase + "/rules/reject.yaml";
        provider["path"] = "./ruleset/reject.yaml";
        provider["interval"] = 86400;
        config["rule-providers"]["reject"] = provider;
    }

    YAML::Node rules(YAML::NodeType::Sequence);
    // Rules are tried from the top and the first match wins, so this one goes first and MATCH,
    // which takes everything, last. "reject" has to equal the provider's key above.
    if (params.ruleProviders)
        rules.push_back("RULE-SET,reject,REJECT");
    // No loopback rule: the demo's target site lives on 127.0.0.1 and must go through the nodes.
    rules.push_back("DOMAIN-SUFFIX,local,DIRECT");
    rules.push_back("IP-CIDR,10.0.0.0/8,DIRECT,no-resolve");
    rules.push_back("IP-CIDR,192.168.0.0/16,DIRECT,no-resolve");
    rules.push_back(std::string("MATCH,") + selectGroup);
    config["rules"] = rules;

    YAML::Emitter out;
    out << config;
    return std::string(out.c_str()) + "\n";
}

} // namespace tavren::demo::detail
