// The control interface and the exports under concurrent use. Plain C++ so that it also runs
// under the thread sanitizer.
#include "support/core_test_support.h"
#include "support/mini_check.h"

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace coretest;

namespace {

TempDir *home = nullptr;
int controlPort = 0;
int mixedPort = 0;

std::string configText(int mixed, const std::string &mode)
{
    return "mixed-port: " + std::to_string(mixed) + "\nmode: " + mode +
           "\nlog-level: error\n"
           "proxies:\n"
           "  - {name: http-a, type: http, server: 127.0.0.1, port: 9}\n"
           "proxy-groups:\n"
           "  - {name: Proxy, type: select, proxies: [DIRECT, http-a]}\n"
           "rules:\n"
           "  - MATCH,DIRECT\n";
}

std::string modeNow()
{
    return nlohmann::json::parse(CoreApi::get().configs())["mode"].get<std::string>();
}

void serves()
{
    controlPort = freePort();
    CHECK_EQ(CoreApi::get().set_ext_controller(static_cast<unsigned long long>(controlPort)), 0LL);
    const auto [status, body] = controlRequest(controlPort, "GET", "/version");
    CHECK_EQ(status, 200);
    CHECK(nlohmann::json::parse(body, nullptr, false).contains("version"));
}

void putConfigs()
{
    mixedPort = freePort();
    const std::string global = home->write("global.yaml", configText(mixedPort, "global"));
    const std::string direct = home->write("direct.yaml", configText(mixedPort, "direct"));
    home->write("broken.yaml", "mixed-port: [unclosed\n");
    PortBlocker blocker;
    const std::string busy = home->write("busy.yaml", configText(blocker.port(), "rule"));

    struct Case {
        const char *name;
        std::string target;
        std::string body;
        int status;
        const char *modeAfter;
    };
    const std::vector<Case> cases = {
        {"valid file", "/configs?force=false", nlohmann::json{{"path", global}}.dump(), 204, "global"},
        {"force=true", "/configs?force=true", nlohmann::json{{"path", direct}}.dump(), 204, "direct"},
        {"relative path", "/configs?force=false", R"({"path":"global.yaml"})", 400, "direct"},
        {"missing file", "/configs?force=false", nlohmann::json{{"path", home->path() + "/none.yaml"}}.dump(),
         400, "direct"},
        {"not YAML", "/configs?force=false", nlohmann::json{{"path", home->path() + "/broken.yaml"}}.dump(),
         400, "direct"},
        {"port taken", "/configs?force=false", nlohmann::json{{"path", busy}}.dump(), 400, "direct"},
        {"body not JSON", "/configs?force=false", "path=/tmp/x.yaml", 400, "direct"},
        {"no path", "/configs?force=false", R"({"file":"/tmp/x.yaml"})", 400, "direct"},
        {"path not text", "/configs?force=false", R"({"path":5})", 400, "direct"},
        {"a directory", "/configs?force=false", nlohmann::json{{"path", home->path()}}.dump(), 400, "direct"},
    };
    for (const auto &c : cases) {
        const auto [status, body] = controlRequest(controlPort, "PUT", c.target, c.body);
        if (status != c.status)
            reportFailure(__FILE__, __LINE__, std::string(c.name) + ": status " + std::to_string(status));
        if (c.status == 400) {
            const auto json = nlohmann::json::parse(body, nullptr, false);
            if (!json.is_object() || !json.contains("message") || !json["message"].is_string() ||
                json["message"].get<std::string>().empty())
                reportFailure(__FILE__, __LINE__, std::string(c.name) + ": no JSON message in " + body);
        }
        if (modeNow() != c.modeAfter)
            reportFailure(__FILE__, __LINE__, std::string(c.name) + ": mode is " + modeNow());
    }
    // A failed switch leaves the running listener alone.
    Socket socket;
    CHECK(socket.connect(mixedPort));
}

void otherRequests()
{
    const auto [status, body] = controlRequest(controlPort, "GET", "/configs");
    CHECK_EQ(status, 200);
    CHECK(nlohmann::json::parse(body, nullptr, false).contains("mixed-port"));
    CHECK_EQ(controlRequest(controlPort, "GET", "/proxies").first, 200);
    CHECK_EQ(controlRequest(controlPort, "GET", "/no/such/thing").first, 404);
    CHECK_EQ(controlRequest(controlPort, "POST", "/configs", "{}").first, 405);

    // Too large a body is refused before it is read.
    Socket big;
    CHECK(big.connect(controlPort));
    big.send("PUT /configs HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n");
    CHECK(big.recvUntil("\r\n", 5000).rfind("HTTP/1.1 413", 0) == 0);

    // Two requests on one kept-alive connection both get their answer.
    Socket keep;
    CHECK(keep.connect(controlPort));
    keep.send("GET /version HTTP/1.1\r\nHost: x\r\n\r\nGET /configs HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string replies;
    for (int i = 0; i < 20 && replies.find("mixed-port") == std::string::npos; ++i)
        keep.recvSome(replies, 250);
    CHECK(replies.find("\"version\"") != std::string::npos);
    CHECK(replies.find("mixed-port") != std::string::npos);

    // A silent or half-sent request only costs its own connection.
    Socket silent;
    CHECK(silent.connect(controlPort));
    silent.send("PUT /configs HTTP/1.1\r\nContent-Le");
    CHECK_EQ(controlRequest(controlPort, "GET", "/version").first, 200);
}

void portSwitching()
{
    auto &core = CoreApi::get();
    const int next = freePort();
    CHECK_EQ(core.set_ext_controller(static_cast<unsigned long long>(next)), 0LL);
    CHECK_EQ(controlRequest(next, "GET", "/version").first, 200);
    Socket old;
    CHECK(!old.connect(controlPort));
    // A port that cannot be bound fails, and the interface in use stays.
    PortBlocker blocker;
    CHECK(core.set_ext_controller(static_cast<unsigned long long>(blocker.port())) != 0);
    CHECK(core.set_ext_controller(70000ULL) != 0);
    CHECK_EQ(controlRequest(next, "GET", "/version").first, 200);
    controlPort = next;
}

void setConfigAndParseOptions()
{
    auto &core = CoreApi::get();
    const std::string rule = home->write("rule.yaml", configText(mixedPort, "rule"));
    CHECK(core.set_config(const_cast<char *>((home->path() + "/none.yaml").c_str())) != 0);
    CHECK(core.parse_options() != 0);
    CHECK_EQ(modeNow(), std::string("direct"));
    CHECK_EQ(core.set_config(const_cast<char *>(rule.c_str())), 0LL);
    CHECK_EQ(int(core.parse_options()), 0);
    CHECK_EQ(modeNow(), std::string("rule"));
    // A relative name is taken from the home directory.
    CHECK_EQ(core.set_config(const_cast<char *>("global.yaml")), 0LL);
    CHECK_EQ(int(core.parse_options()), 0);
    CHECK_EQ(modeNow(), std::string("global"));
}

void concurrentUse()
{
    auto &core = CoreApi::get();
    EchoServer echo;
    CHECK(echo.start());
    const std::string a = home->write("a.yaml", configText(mixedPort, "rule"));
    const std::string b = home->write("b.yaml", configText(mixedPort, "global"));
    CHECK(core.load(a));
    // Every mode then ends at DIRECT, whatever the threads below switch.
    CHECK_EQ(core.select("GLOBAL", "DIRECT"), 0L);

    std::atomic<bool> stop{false};
    std::atomic<int> tunnels{0};
    std::atomic<int> tunnelFailures{0};
    std::atomic<int> switches{0};
    std::atomic<int> switchFailures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            int i = 0;
            while (!stop.load()) {
                core.configs();
                core.proxies();
                core.traffic();
                core.select("Proxy", (i % 2) ? "DIRECT" : "http-a");
                core.select("Proxy", "DIRECT");
                core.select("GLOBAL", "DIRECT");
                core.changeField((i + t) % 2 ? R"({"mode":"direct"})" : R"({"log-level":"error"})");
                core.validate(a);
                core.testDelay("DIRECT", "http://127.0.0.1:9/", 200, Inbox::newPort());
                ++i;
            }
        });
    }
    threads.emplace_back([&] {
        int i = 0;
        while (!stop.load()) {
            const auto [status, body] = controlRequest(controlPort, "PUT", "/configs",
                                                       nlohmann::json{{"path", i++ % 2 ? a : b}}.dump());
            ++switches;
            if (status != 204)
                ++switchFailures;
        }
    });
    threads.emplace_back([&] {
        const std::string payload(1024, 'x');
        while (!stop.load()) {
            Socket s;
            const bool ok =
                s.connect(mixedPort) &&
                httpConnect(s, "127.0.0.1:" + std::to_string(echo.port())).rfind("HTTP/1.1 200", 0) == 0 &&
                s.send(payload) && s.recvExactly(payload.size(), 5000) == payload;
            ++tunnels;
            if (!ok)
                ++tunnelFailures;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (auto &thread : threads)
        thread.join();
    CHECK(tunnels.load() > 10);
    CHECK_EQ(tunnelFailures.load(), 0);
    CHECK(switches.load() > 2);
    CHECK_EQ(switchFailures.load(), 0);
    echo.stop();
}

} // namespace

int main()
{
    auto &core = CoreApi::get();
    if (!core.handle) {
        std::fprintf(stderr, "cannot load the core: %s\n", core.error.c_str());
        return 1;
    }
    TempDir dir;
    home = &dir;
    core.clash_init(const_cast<char *>(dir.path().c_str()));
    return runCases({
        {"serves", serves},
        {"putConfigs", putConfigs},
        {"otherRequests", otherRequests},
        {"portSwitching", portSwitching},
        {"setConfigAndParseOptions", setConfigAndParseOptions},
        {"concurrentUse", concurrentUse},
    });
}
