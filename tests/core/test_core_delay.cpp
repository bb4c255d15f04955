// Delay tests through the messaging table: one answer per call, whatever the node does.
// Plain C++ so that it also runs under the thread sanitizer.
#include "demo_nodes.h"
#include "support/core_test_support.h"
#include "support/mini_check.h"
#include "support/tls_test_server.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <thread>

using namespace coretest;
using Clock = std::chrono::steady_clock;

namespace {

// Returns -1000 for a message that is not an object with an integer delay. This differs from -1,
// the core's own report of a failed test, so a malformed answer satisfies neither expectation.
int delayOf(const std::string &message)
{
    const auto json = nlohmann::json::parse(message, nullptr, false);
    if (!json.is_object() || !json.contains("delay") || !json["delay"].is_number_integer())
        return -1000;
    return json["delay"].get<int>();
}

// Uses the steady clock, so a change of the system time during a run cannot distort the limits
// checked.
long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Keeps the home directory and the local nodes alive for the whole run; the cases share them
// through the pointer below.
struct Fixture {
    TempDir home;
    DemoNodes nodes;
    DemoNodesPorts ports;
    std::string site;

    // Stops at the first step that fails and returns false. The nodes have to run before the
    // configuration is written, because it contains their ports.
    bool setUp()
    {
        auto &core = CoreApi::get();
        if (!core.handle) {
            std::fprintf(stderr, "cannot load the core: %s\n", core.error.c_str());
            return false;
        }
        core.clash_init(const_cast<char *>(home.path().c_str()));
        if (!nodes.start({0, 0, 0, 0, 9})) {
            std::fprintf(stderr, "demo nodes: %s\n", nodes.lastError().c_str());
            return false;
        }
        ports = nodes.ports();
        site = "http://127.0.0.1:" + std::to_string(ports.site) + "/";
        const std::string config =
            "mixed-port: 0\nmode: rule\nlog-level: error\n" + demoProxiesYaml(ports) +
            "proxy-groups:\n"
            "  - {name: Proxy, type: select, proxies: [\"Demo SOCKS5\", \"Demo HTTP\"]}\n"
            "  - {name: Auto, type: url-test, proxies: [\"Demo HTTP\"]}\n"
            "rules:\n  - MATCH,Proxy\n";
        return core.load(home.write("delay.yaml", config));
    }
};

// Set by main once setUp has succeeded, so the cases use it without a null check.
Fixture *fixture = nullptr;

void manyAtOnceAnswerOnceEach()
{
    auto &core = CoreApi::get();
    // Reachable nodes answer with a time, the rest with -1; the black hole only at its time-out.
    const std::vector<std::pair<std::string, bool>> names = {
        {"DIRECT", true},         {"Demo HTTP", true},     {"Demo SOCKS5", true},
        {"Proxy", true},          {"Auto", true},          {"REJECT", false},
        {kDemoSsNodeName, false}, {"no such node", false}, {kDemoBlackHoleName, false},
    };
    // Remembers for each call the port its answer goes to and whether a delay is expected.
    std::vector<std::pair<int64_t, bool>> calls;
    // Generous, so a loaded machine (sanitizer builds next to a compile) still counts the
    // reachable nodes as reachable.
    const int timeoutMs = 8000;
    const auto start = Clock::now();
    for (int i = 0; i < 500; ++i) {
        // Walks through the 9 names in turn. As 500 is 55 * 9 + 5, the first five are tested 56
        // times and the others 55 times.
        const auto &[name, reachable] = names[size_t(i) % names.size()];
        // A port of its own for each call is what allows a missing or doubled answer to be traced
        // to that call.
        const int64_t port = Inbox::newPort();
        core.testDelay(name, fixture->site, timeoutMs, port);
        calls.emplace_back(port, reachable);
    }
    const auto callTime = msSince(start);
    CHECK(callTime < timeoutMs); // each call returns at once; 500 of them take far less than one time-out

    int answered = 0;
    for (const auto &[port, reachable] : calls) {
        // All calls share one deadline, 30 seconds after the start, instead of getting a new wait
        // each. If 12000 ms have passed, 18000 remain; the lower bound of 1 keeps the wait
        // positive afterwards.
        const auto messages = Inbox::waitFor(port, 1, std::max<int>(1, 30000 - int(msSince(start))));
        // A missing answer is not reported here but lowers the count checked after the loop.
        if (messages.empty())
            continue;
        ++answered;
        const int delay = delayOf(messages.front());
        if (reachable)
            CHECK(delay >= 1 && delay < timeoutMs);
        else
            CHECK_EQ(delay, -1);
    }
    CHECK_EQ(answered, 500);
    // Nothing arrives twice, not even after the time-outs have passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    int exactlyOnce = 0;
    // Counts the ports that hold exactly one message, so a second answer to one call cannot make
    // up for a missing one to another.
    for (const auto &[port, reachable] : calls)
        exactlyOnce += Inbox::messages(port).size() == 1 ? 1 : 0;
    CHECK_EQ(exactlyOnce, 500);
}

void blackHoleAnswersAtItsTimeout()
{
    auto &core = CoreApi::get();
    // Compared again at the end, so that a -1 produced without ever contacting the node does not
    // pass.
    const int before = fixture->nodes.blackHoleConnections();
    const int64_t port = Inbox::newPort();
    const auto start = Clock::now();
    core.testDelay(kDemoBlackHoleName, fixture->site, 400, port);
    // The call must return without waiting for the test, well before the 400 ms are over.
    CHECK(msSince(start) < 100);
    const auto messages = Inbox::waitFor(port, 1, 5000);
    const auto elapsed = msSince(start);
    CHECK_EQ(messages.size(), size_t(1));
    if (!messages.empty())
        CHECK_EQ(delayOf(messages.front()), -1);
    // The lower limit allows 20 ms of timer tolerance below the 400 ms; the upper one leaves room
    // for a slow machine.
    CHECK(elapsed >= 380 && elapsed < 3000);
    CHECK(fixture->nodes.blackHoleConnections() > before); // it really went to the node
    // Waits longer than the time-out once more, so that a late second answer would be seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    CHECK_EQ(Inbox::messages(port).size(), size_t(1));
}

void badAddressesFail()
{
    // Uses DIRECT, which works in the other cases, so that the address is the only cause of
    // failure. All tests are started before the first answer is awaited.
    auto &core = CoreApi::get();
    const std::vector<std::string> urls = {
        "ftp://127.0.0.1/",        "not an address",         "http://", "http://127.0.0.1:0/",
        "http://127.0.0.1:99999/", "http://user@127.0.0.1/", ""};
    std::vector<int64_t> ports;
    for (const auto &url : urls) {
        ports.push_back(Inbox::newPort());
        core.testDelay("DIRECT", url, 1000, ports.back());
    }
    for (size_t i = 0; i < urls.size(); ++i) {
        const auto messages = Inbox::waitFor(ports[i], 1, 5000);
        CHECK_EQ(messages.size(), size_t(1));
        if (!messages.empty() && delayOf(messages.front()) != -1)
            reportFailure(__FILE__, __LINE__, "\"" + urls[i] + "\" did not fail");
    }
}

void historyKeepsResults()
{
    // Depends on the earlier cases, which have tested both nodes; run alone it would find no
    // results.
    const auto proxies = nlohmann::json::parse(CoreApi::get().proxies());
    const auto &http = proxies["proxies"]["Demo HTTP"]["history"];
    CHECK(http.is_array() && !http.empty());
    if (http.is_array() && !http.empty())
        CHECK(http.back()["delay"].get<int>() > 0);
    const auto &hole = proxies["proxies"][kDemoBlackHoleName]["history"];
    CHECK(hole.is_array() && !hole.empty());
    // The history records a failed test as 0, while the message for the same failure says -1.
    if (hole.is_array() && !hole.empty())
        CHECK_EQ(hole.back()["delay"].get<int>(), 0);
}

void httpsChecksCertificates()
{
    auto &core = CoreApi::get();
    // The core trusts what the system's store holds; the store is pointed at our own authority.
    const TlsIdentity trusted = makeSelfSigned("localhost");
    // Carries the same name as the trusted certificate but is not put into the store, so only its
    // issuer can make it fail.
    const TlsIdentity stranger = makeSelfSigned("localhost");
    ::setenv("SSL_CERT_FILE", fixture->home.write("trusted.pem", trusted.certificatePem).c_str(), 1);
    TlsServer good;
    TlsServer bad;
    CHECK(good.start(trusted));
    CHECK(bad.start(stranger));
    struct Case {
        std::string node;
        std::string url;
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {"DIRECT", "https://localhost:" + std::to_string(good.port()) + "/generate_204", true},
        {"Demo HTTP", "https://localhost:" + std::to_string(good.port()) + "/", true},
        {"Demo SOCKS5", "https://localhost:" + std::to_string(good.port()) + "/", true},
        // An unknown issuer, and a name the certificate does not carry.
        {"DIRECT", "https://localhost:" + std::to_string(bad.port()) + "/", false},
        {"DIRECT", "https://127.0.0.1:" + std::to_string(good.port()) + "/", false},
    };
    // The rows run one after another, each with its own port, so an answer cannot be credited to
    // the wrong row.
    for (const auto &c : cases) {
        const int64_t port = Inbox::newPort();
        core.testDelay(c.node, c.url, 3000, port);
        const auto messages = Inbox::waitFor(port, 1, 6000);
        CHECK_EQ(messages.size(), size_t(1));
        // Without an answer the delay becomes -1000 and counts as not succeeded; the size check
        // above reports the missing message.
        const int delay = messages.empty() ? -1000 : delayOf(messages.front());
        if ((delay > 0) != c.succeeds)
            reportFailure(__FILE__, __LINE__, c.node + " " + c.url + " gave " + std::to_string(delay));
    }
}

// Takes the messaging table away, runs a test whose result then has nowhere to go, and puts the
// table back.
void noBridgeNoCrash()
{
    auto &core = CoreApi::get();
    core.init_native_api_bridge(nullptr);
    // Compares the total over all ports, so a message delivered to a wrong port is noticed too.
    const size_t before = Inbox::total();
    core.testDelay("DIRECT", fixture->site, 1000, Inbox::newPort());
    // Gives the test time to finish, as its result arrives after the call has returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CHECK_EQ(Inbox::total(), before);
    core.init_native_api_bridge(const_cast<ClashBridgeApi *>(Inbox::bridge()));
    const int64_t port = Inbox::newPort();
    core.testDelay("DIRECT", fixture->site, 1000, port);
    // An answer after the table is set again shows that the core recovers without being loaded
    // anew.
    CHECK_EQ(Inbox::waitFor(port, 1, 5000).size(), size_t(1));
}

} // namespace

int main()
{
    Fixture f;
    if (!f.setUp())
        return 1;
    fixture = &f;
    // historyKeepsResults reads what the cases before it have produced, so it has to stay behind
    // them.
    return runCases({
        {"manyAtOnceAnswerOnceEach", manyAtOnceAnswerOnceEach},
        {"blackHoleAnswersAtItsTimeout", blackHoleAnswersAtItsTimeout},
        {"badAddressesFail", badAddressesFail},
        {"historyKeepsResults", historyKeepsResults},
        {"httpsChecksCertificates", httpsChecksCertificates},
        {"noBridgeNoCrash", noBridgeNoCrash},
    });
}
