/*
 * Turns command-line arguments into the options of the demo panel, supplies their build-time
 * defaults and checks whether a panel already answers. parseArguments() does the main work: it
 * splits each argument at its first "=", passes the value to the small parsers in the unnamed
 * namespace and stops at the first bad argument with a message in the error string. The parsers
 * write into a local result, so a failed parse hands no half-filled options to the caller. Default
 * ports are not written out here but read from the DEMO_* base addresses by portOfBase().
 */
#include "demo_internal.h"
#include "demo_panel.h"

#include <httplib.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace tavren::demo {

namespace detail {

int portOfBase(const std::string &base)
{
    const auto scheme = base.find("://");
    const std::string rest = scheme == std::string::npos ? base : base.substr(scheme + 3);
    const auto hostEnd = rest.find('/');
    const std::string authority = rest.substr(0, hostEnd);
    const auto colon = authority.rfind(':');
    // A "]" after the last colon means that the colon belongs to a bracketed IPv6 address, not to
    // a port. "[::1]" therefore takes the scheme's default, while "[::1]:8080" gives 8080.
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        int port = 0;
        const char *first = authority.data() + colon + 1;
        const char *last = authority.data() + authority.size();
        auto [end, ec] = std::from_chars(first, last, port);
        // The digits must fill the rest of the authority, so "host:" and "host:80x" both end in -1
        // instead of a default that would hide the mistake.
        if (ec == std::errc() && end == last)
            return port;
        return -1;
    }
    return base.rfind("https://", 0) == 0 ? 443 : 80;
}

} // namespace detail

namespace {

// Accepts a decimal number only if it uses up the whole text. from_chars takes a leading minus but
// no plus sign or spaces, and a number too large for int fails. With trailing text such as "12x",
// value is already overwritten when false comes back.
bool parseInt(const std::string &text, int &value)
{
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// Port 0 passes as well as 1 to 65535. An out-of-range number is still stored in port, so callers
// must drop it on false.
bool parsePort(const std::string &text, int &port)
{
    return parseInt(text, port) && port >= 0 && port <= 65535;
}

// Empty pieces between separators are kept, but a trailing separator adds none: "1,,2" gives three
// parts and "1," gives one.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator))
        parts.push_back(part);
    return parts;
}

// "1,2" or "1:404,3:down"; a bare index takes `fallback`.
bool parseModes(const std::string &value, EndpointMode fallback, std::array<EndpointMode, 3> &modes,
                std::string &error)
{
    // With "1:404,3:down" the first address gets NotFound, the third gets Down and the second
    // keeps what it had. A later item for the same index wins. An empty item fails the index
    // check.
    for (const auto &item : split(value, ',')) {
        const auto colon = item.find(':');
        int index = 0;
        if (!parseInt(item.substr(0, colon), index) || index < 1 || index > 3) {
            error = "address index must be 1, 2 or 3: " + item;
            return false;
        }
        EndpointMode mode = fallback;
        if (colon != std::string::npos) {
            auto parsed = endpointModeFromText(item.substr(colon + 1));
            if (!parsed) {
                error = "unknown mode in " + item + " (ok, error, 404, text, down)";
                return false;
            }
            mode = *parsed;
        }
        modes[static_cast<size_t>(index - 1)] = mode;
    }
    return true;
}

} // namespace

// These words must match those endpointModeText() returns, the list in the parseModes() error and
// the modes in usageText().
std::optional<EndpointMode> endpointModeFromText(const std::string &text)
{
    if (text == "ok")
        return EndpointMode::Ok;
    if (text == "error")
        return EndpointMode::Error;
    if (text == "404")
        return EndpointMode::NotFound;
    if (text == "text")
        return EndpointMode::NotJson;
    if (text == "down")
        return EndpointMode::Down;
    return std::nullopt;
}

std::string endpointModeText(EndpointMode mode)
{
    switch (mode) {
    case EndpointMode::Ok:
        return "ok";
    case EndpointMode::Error:
        return "error";
    case EndpointMode::NotFound:
        return "404";
    case EndpointMode::NotJson:
        return "text";
    case EndpointMode::Down:
        return "down";
    }
    // Reached only by a value outside the listed modes. Without a default label, the compiler can
    // warn when a new mode is missing from the switch.
    return "ok";
}

std::array<int, 3> DemoPanelOptions::defaultDiscoveryPorts()
{
    return {detail::portOfBase(DEMO_DISCOVERY_BASE_1), detail::portOfBase(DEMO_DISCOVERY_BASE_2),
            detail::portOfBase(DEMO_DISCOVERY_BASE_3)};
}

std::array<int, 3> DemoPanelOptions::defaultVersionPorts()
{
    return {detail::portOfBase(DEMO_VERSION_BASE_1), detail::portOfBase(DEMO_VERSION_BASE_2),
            detail::portOfBase(DEMO_VERSION_BASE_3)};
}

std::string DemoPanelOptions::buildDiscoveryToken()
{
    return DEMO_DISCOVERY_TOKEN;
}

std::string DemoPanelOptions::buildClientKey()
{
    return DEMO_CLIENT_KEY;
}

std::string DemoPanelOptions::buildAppVersion()
{
    return DEMO_APP_VERSION;
}

// Sets every port to 0, the usual way to let the system pick a free one, so that several panels
// can run side by side. The other options keep their defaults.
DemoPanelOptions DemoPanelOptions::ephemeral()
{
    DemoPanelOptions options;
    options.discoveryPorts = {0, 0, 0};
    options.versionPorts = {0, 0, 0};
    options.apiPort = 0;
    options.innerApiPort = 0;
    options.webPort = 0;
    return options;
}

std::string usageText()
{
    // The default ports here are plain text, so they must be changed by hand when the defaults
    // change.
    return R"(usage: tavren-demo [options]
Serves the demo panel (and the demo nodes when built in) on 127.0.0.1 until SIGINT or SIGTERM.

  --fail-discovery=LIST    discovery addresses that fail, e.g. 1,2 (503) or 1:404,2:down
  --fail-version=LIST      the same for the version addresses
                           modes: ok, error (503), 404, text (200 non-JSON), down (refused)
  --api-port=N             panel API and web pages (default 17820)
  --inner-api-port=N       inner API base (default 17821)
  --web-port=N             public web site (default 17822)
  --newest-version=V       newest version in the version document (default: this build's)
  --require-invite         registration needs an invitation code
  --rule-providers         the subscription carries a rule provider and a RULE-SET rule
  --extra-nodes=N          the subscription lists N more nodes (copies of the HTTP node)
  --protocol-nodes=FILE    the subscription lists these nodes (a YAML list) first; run-demo.sh
                           passes the nodes of the servers scripts/demo-servers.sh started
  --no-nodes               do not start the demo nodes
  --verbose                print one line per request
  --probe                  exit 0 when a demo panel already answers, 1 otherwise
  --help
)";
}

// Expects the arguments without the program name, since each element must be a known option.
// --help does not end the loop, so a bad argument after it still fails.
std::optional<ParsedArguments> parseArguments(const std::vector<std::string> &arguments, std::string &error)
{
    ParsedArguments parsed;
    DemoPanelOptions &options = parsed.options;
    for (const auto &argument : arguments) {
        const auto equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : argument.substr(equals + 1);
        const bool hasValue = equals != std::string::npos;
        // Rejects both "--web-port" and "--web-port=", and leaves the message in error for the
        // caller to return with.
        auto needValue = [&]() {
            if (!hasValue || value.empty())
                error = name + " needs a value";
            return hasValue && !value.empty();
        };
        auto portValue = [&](int &port) {
            if (!needValue())
                return false;
            if (!parsePort(value, port)) {
                error = "not a port: " + argument;
                return false;
            }
            return true;
        };
        if (name == "--help" || name == "-h") {
            parsed.help = true;
        } else if (name == "--probe") {
            parsed.probe = true;
        } else if (name == "--no-nodes") {
            parsed.noNodes = true;
        } else if (name == "--verbose") {
            options.verbose = true;
        } else if (name == "--require-invite") {
            options.requireInviteCode = true;
        } else if (name == "--rule-providers") {
            options.ruleProviders = true;
        } else if (name == "--extra-nodes") {
            if (!needValue())
                return std::nullopt;
            try {
                options.extraNodes = std::stoi(value);
            } catch (...) {
                // stoi throws on text without a number and on overflow; -1 sends both cases into
                // the range check below, so they share its message.
                options.extraNodes = -1;
            }
            if (options.extraNodes < 0 || options.extraNodes > 100000) {
                error = "--extra-nodes wants a count from 0 to 100000";
                return std::nullopt;
            }
        } else if (name == "--protocol-nodes") {
            if (!needValue())
                return std::nullopt;
            // Only opening the file is checked here, not its YAML. An empty file leaves an empty
            // string.
            std::ifstream file(value, std::ios::binary);
            if (!file) {
                error = "cannot read " + value;
                return std::nullopt;
            }
            std::ostringstream text;
            text << file.rdbuf();
            options.protocolProxiesYaml = text.str();
        } else if (name == "--fail-discovery") {
            if (!needValue() || !parseModes(value, EndpointMode::Error, options.discoveryModes, error))
                return std::nullopt;
        } else if (name == "--fail-version") {
            if (!needValue() || !parseModes(value, EndpointMode::Error, options.versionModes, error))
                return std::nullopt;
        } else if (name == "--api-port") {
            if (!portValue(options.apiPort))
                return std::nullopt;
        } else if (name == "--inner-api-port") {
            if (!portValue(options.innerApiPort))
                return std::nullopt;
        } else if (name == "--web-port") {
            if (!portValue(options.webPort))
                return std::nullopt;
        } else if (name == "--newest-version") {
            if (!needValue())
                return std::nullopt;
            options.newestVersion = value;
        } else {
            error = "unknown argument: " + argument;
            return std::nullopt;
        }
    }
    return parsed;
}

bool probeDemoPanel(const DemoPanelOptions &options)
{
    // Both timeouts are one second, so a silent port cannot hold up the probe for long.
    httplib::Client client(options.host, options.apiPort);
    client.set_connection_timeout(1, 0);
    client.set_read_timeout(1, 0);
    auto result = client.Get("/__demo/ping");
    // The result is empty when the request fails, so it must be tested before status and body are
    // read. The body check tells a demo panel from another server that answers 200 on the same
    // port.
    return result && result->status == 200 && result->body.find("tavren-demo") != std::string::npos;
}

} // namespace tavren::demo
