// Demo upstream nodes on loopback and a small target site that says which node carried a request.
//
// The nodes: an HTTP proxy, a SOCKS5 proxy that wants a password, a "black hole" that accepts
// and never answers, and an "ss" node of a type the stand-in core does not speak (listed only,
// nothing listens on its port). Served from one background thread; no Qt.
#pragma once

#include <memory>
#include <string>
#include <vector>

// Ports of the demo; 0 lets the system choose (tests), DemoNodes::ports() tells which it chose.
struct DemoNodesPorts {
    int site = 17900;
    int httpNode = 17901;
    int socksNode = 17902;
    int blackHole = 17903;
    int ssNode = 17904; // listed in the subscription only
};

// Credentials of the SOCKS5 node.
inline constexpr const char *kDemoSocksUser = "demo";
inline constexpr const char *kDemoSocksPassword = "demo-pass";

// Node names as the subscription lists them and the site names them.
inline constexpr const char *kDemoHttpNodeName = "Demo HTTP";
inline constexpr const char *kDemoSocksNodeName = "Demo SOCKS5";
inline constexpr const char *kDemoBlackHoleName = "Demo Black Hole";
inline constexpr const char *kDemoSsNodeName = "Demo SS (unsupported)";
// What the site says for a request that came through no demo node.
inline constexpr const char *kDemoDirectName = "DIRECT (no demo node)";

// The YAML "proxies:" block listing the four demo nodes (starts with "proxies:\n").
std::string demoProxiesYaml(const DemoNodesPorts &ports = {});
// Names of the demo nodes in the order demoProxiesYaml() lists them.
std::vector<std::string> demoProxyNames();
// A whole Clash configuration around the nodes: mixed port 7896, a "Proxy" selector over the
// nodes and DIRECT, and rules sending everything through it.
std::string demoSubscriptionYaml(const DemoNodesPorts &ports = {});

class DemoNodes {
public:
    DemoNodes();
    ~DemoNodes();
    DemoNodes(const DemoNodes &) = delete;
    DemoNodes &operator=(const DemoNodes &) = delete;

    // When set before start(), the HTTP node asks for these (Basic) credentials.
    void setHttpCredentials(const std::string &user, const std::string &password);

    // Binds every port on 127.0.0.1 and starts serving; false (see lastError()) if one is taken.
    bool start(const DemoNodesPorts &ports = {});
    void stop();
    bool isRunning() const;

    // The ports in use, with the system's choices filled in.
    DemoNodesPorts ports() const;
    // demoProxiesYaml() for the ports in use.
    std::string proxiesYaml() const;
    std::string lastError() const;

    // Connections each node has accepted so far.
    int httpNodeConnections() const;
    int socksNodeConnections() const;
    int blackHoleConnections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
