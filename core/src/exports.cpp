// The C interface: thin wrappers that copy arguments in and hand strings out.
#include "clash_exports.h"
#include "engine.h"
#include "log.h"

#include <array>
#include <string>

namespace {

std::string text(const char *s)
{
    return s ? std::string(s) : std::string();
}

// Returned strings stay valid for the next 15 string-returning calls on the same thread: callers
// copy at once and never free, and this bounds what that costs. A large answer is held only until
// the next one: sixteen proxies documents of a 20,000-node subscription would be 160 MB.
constexpr size_t kLargeAnswer = 64 * 1024;

char *hold(std::string value)
{
    thread_local std::array<std::string, 16> ring;
    thread_local size_t next = 0;
    for (std::string &held : ring) {
        if (held.capacity() > kLargeAnswer)
            std::string().swap(held);
    }
    if (value.size() > kLargeAnswer)
        value.shrink_to_fit(); // built by appending: up to twice its size
    std::string &slot = ring[next];
    next = (next + 1) % ring.size();
    slot = std::move(value);
    return slot.data();
}

clash::Engine &engine()
{
    return clash::Engine::instance();
}

// No exception may cross the C boundary: it would end the client. Each export answers its
// failure value instead and the cause goes to the log.
template <typename Result, typename Fn> Result guarded(const char *name, Result failure, Fn &&fn) noexcept
{
    try {
        return fn();
    } catch (const std::exception &e) {
        try {
            clash::logLine(clash::LogLevel::Error, std::string(name) + " failed: " + e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            clash::logLine(clash::LogLevel::Error, std::string(name) + " failed");
        } catch (...) {
        }
    }
    return failure;
}

// For the text exports: an empty JSON object when even the answer cannot be built.
char *heldOrEmpty(const char *name, std::string (*build)())
{
    static char empty[] = "{}";
    return guarded<char *>(name, empty, [&] { return hold(build()); });
}

} // namespace

extern "C" {

void init_native_api_bridge(void *api)
{
    guarded<int>("init_native_api_bridge", 0, [&] {
        engine().setBridge(static_cast<const ClashBridgeApi *>(api));
        return 0;
    });
}

long long set_home_dir(char *dir)
{
    return guarded<long long>("set_home_dir", -1, [&] { return engine().setHomeDir(text(dir)); });
}

long long clash_init(char *dir)
{
    return guarded<long long>("clash_init", -1, [&] { return engine().init(text(dir)); });
}

long long set_config(char *path)
{
    return guarded<long long>("set_config", -1, [&] { return engine().setConfigPath(text(path)); });
}

long long set_ext_controller(unsigned long long port)
{
    return guarded<long long>("set_ext_controller", -1, [&] { return engine().setExtController(port); });
}

unsigned char parse_options(void)
{
    return guarded<unsigned char>("parse_options", 1,
                                  [&] { return static_cast<unsigned char>(engine().parseOptions()); });
}

long long is_config_valid(char *path)
{
    return guarded<long long>("is_config_valid", 1, [&] { return engine().isConfigValid(text(path)); });
}

char *get_configs(void)
{
    return heldOrEmpty("get_configs", [] { return engine().configsJson(); });
}

long change_config_field(char *json)
{
    return guarded<long>("change_config_field", 1, [&] { return engine().changeConfigField(text(json)); });
}

char *get_proxies(void)
{
    return heldOrEmpty("get_proxies", [] { return engine().proxiesJson(); });
}

long change_proxy(char *group, char *proxy)
{
    return guarded<long>("change_proxy", 1, [&] { return engine().changeProxy(text(group), text(proxy)); });
}

char *get_traffic(void)
{
    return heldOrEmpty("get_traffic", [] { return engine().trafficJson(); });
}

void async_test_delay(char *name, char *url, long timeout, long port)
{
    guarded<int>("async_test_delay", 0, [&] {
        engine().asyncTestDelay(text(name), text(url), timeout, static_cast<int64_t>(port));
        return 0;
    });
}

} // extern "C"
