#pragma once

// A loopback stand-in for the service behind the client: the three discovery addresses, the three
// version addresses, the panel API (served on the API and the inner API base alike), the
// subscription download, the panel's web pages and the public web site. Every server runs on its
// own thread, so the panel can live inside a test process next to a Qt event loop.

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavren::demo {

// How one discovery or version address answers.
enum class EndpointMode {
    Ok,       // the document
    Error,    // 503 with an HTML body
    NotFound, // 404 with a JSON body
    NotJson,  // 200 with an HTML body
    Down,     // nothing listens: the connection is refused
};

std::optional<EndpointMode>
endpointModeFromText(const std::string &text); // "ok", "error", "404", "text", "down"
std::string endpointModeText(EndpointMode mode);

struct DemoPanelOptions {
    std::string host = "127.0.0.1";
    // Defaults come from the client's build values; 0 lets the OS choose.
    std::array<int, 3> discoveryPorts = defaultDiscoveryPorts();
    std::array<int, 3> versionPorts = defaultVersionPorts();
    int apiPort = 17820;
    int innerApiPort = 17821;
    int webPort = 17822;
    std::string discoveryToken = buildDiscoveryToken();
    std::string clientKey = buildClientKey();
    std::array<EndpointMode, 3> discoveryModes = {EndpointMode::Ok, EndpointMode::Ok, EndpointMode::Ok};
    std::array<EndpointMode, 3> versionModes = {EndpointMode::Ok, EndpointMode::Ok, EndpointMode::Ok};
    std::string newestVersion = buildAppVersion();
    // The "proxies" list of live nodes as YAML (a sequence, or a map holding "proxies").
    // Empty: a small fixed list.
    std::string proxiesYaml;
    // More nodes (a YAML list) listed before the others: the protocol nodes whose servers
    // scripts/demo-servers.sh starts. Unreadable: left out.
    std::string protocolProxiesYaml;
    // What the subscription's self-testing groups measure delays against. The core tests them
    // on its own, so the default is the demo nodes' site: the demo never reaches outside.
    std::string delayTestUrl = "http://127.0.0.1:17900/generate_204";
    bool requireInviteCode = false;
    bool ruleProviders = false; // add a rule provider and a RULE-SET rule to the subscription
    int extraNodes = 0;         // list this many more nodes (all the demo HTTP node) in the subscription
    bool verbose = false;       // one line per request on stdout (never a query, body or header)

    // Every port chosen by the OS: for tests.
    static DemoPanelOptions ephemeral();

    static std::array<int, 3> defaultDiscoveryPorts();
    static std::array<int, 3> defaultVersionPorts();
    static std::string buildDiscoveryToken();
    static std::string buildClientKey();
    static std::string buildAppVersion();
};

// Parses the command line of tavren-demo (without the program name). Returns an error text in
// `error` and no options when an argument is wrong.
struct ParsedArguments {
    DemoPanelOptions options;
    bool help = false;
    bool probe = false;   // only check whether a demo already answers
    bool noNodes = false; // do not start the demo nodes
};
std::optional<ParsedArguments> parseArguments(const std::vector<std::string> &arguments, std::string &error);
std::string usageText();

// Whether a demo panel answers at the API port of these options (1 s limit).
bool probeDemoPanel(const DemoPanelOptions &options);

struct RecordedRequest {
    std::string server; // "discovery1".."discovery3", "version1".."version3", "api", "inner", "web"
    std::string method;
    std::string path;  // without the query
    std::string query; // as sent, without "?"
    std::multimap<std::string, std::string> headers;
    std::string body;
    int status = 0;
};

// A scripted answer for one path on the API and inner API servers.
struct Fault {
    int status = 500;
    std::string body = "{}";
    std::string contentType = "application/json";
    int delayMs = 0;
    int times = -1; // answers left; -1: until cleared
};

class DemoPanel {
public:
    DemoPanel();
    ~DemoPanel();
    DemoPanel(const DemoPanel &) = delete;
    DemoPanel &operator=(const DemoPanel &) = delete;

    bool start(const DemoPanelOptions &options = {});
    void stop();
    bool isRunning() const;
    std::string lastError() const;

    // Addresses as the discovery document gives them; indexes are 1 to 3.
    std::string discoveryBase(int index) const;
    std::string versionBase(int index) const;
    std::string apiBase() const;
    std::string innerApiBase() const;
    std::string webBase() const;

    void setDiscoveryMode(int index, EndpointMode mode);
    void setVersionMode(int index, EndpointMode mode);
    void setNewestVersion(const std::string &version);
    void setFault(const std::string &path, const Fault &fault);
    void clearFaults();
    void revokeTokens(); // every access token stops working
    std::vector<RecordedRequest> requests() const;
    void clearRequests();
    void reset(); // modes Ok, no faults, empty request log

    static constexpr const char *demoEmail = "demo@tavren.test";
    static constexpr const char *demoPassword = "demo12345";
    static constexpr const char *disabledEmail = "disabled@tavren.test";
    // A second account with a plan (password demoPassword): a subscription token and nodes of
    // its own ("Second HTTP", ...), none of them the demo account's.
    static constexpr const char *secondEmail = "second@tavren.test";
    static constexpr const char *inviteCode = "DEMOINVITE";
    // Signs in with demoPassword and always gets awkwardToken: a quote, an apostrophe, a
    // backslash, U+2028 and "</script>".
    static constexpr const char *awkwardTokenEmail = "awkward@tavren.test";
    static constexpr const char *awkwardToken = "awk\"ward'\\token\u2028</script>end";

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace tavren::demo
