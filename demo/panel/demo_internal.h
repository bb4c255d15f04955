#pragma once

// Pieces of the demo panel shared between its source files.

#include <string>
#include <vector>

namespace tavren::demo::detail {

// Port of a base such as "http://127.0.0.1:17801"; the scheme's port when none is written.
int portOfBase(const std::string &base);

struct SubscriptionParams {
    std::string proxiesYaml; // live nodes; empty or unreadable: the fixed list
    std::string protocolProxiesYaml; // nodes listed first; empty or unreadable: none
    bool withNodes = true;   // false for a user without a plan: everything goes direct
    // The second account's own nodes: renamed ("Second ..."), and none that carries a secret.
    bool secondAccountNodes = false;
    bool ruleProviders = false;
    int extraNodes = 0; // more HTTP nodes on the demo HTTP node's port, for large lists
    std::string apiBase;
    std::string delayTestUrl;
};

// A Clash configuration whose groups and rules refer only to proxies it defines.
std::string buildSubscriptionYaml(const SubscriptionParams &params);

std::string panelPageHtml();
std::string siteHtml();
std::string storageProbeHtml();

} // namespace tavren::demo::detail
