// The C interface: thin wrappers that copy arguments in and hand strings out.
#include "clash_exports.h"
#include "engine.h"

#include <array>
#include <string>

namespace {

std::string text(const char *s)
{
    return s ? std::string(s) : std::string();
}

// Returned strings stay valid for the next 15 string-returning calls on the same thread: callers
// copy at once and never free, and this bounds what that costs.
char *hold(std::string value)
{
    thread_local std::array<std::string, 16> ring;
    thread_local size_t next = 0;
    std::string &slot = ring[next];
    next = (next + 1) % ring.size();
    slot = std::move(value);
    return slot.data();
}

clash::Engine &engine()
{
    return clash::Engine::instance();
}

} // namespace

extern "C" {

void init_native_api_bridge(void *api)
{
    engine().setBridge(static_cast<const ClashBridgeApi *>(api));
}

long long set_home_dir(char *dir)
{
    return engine().setHomeDir(text(dir));
}

long long clash_init(char *dir)
{
    return engine().init(text(dir));
}

long long set_config(char *path)
{
    return engine().setConfigPath(text(path));
}

long long set_ext_controller(unsigned long long port)
{
    return engine().setExtController(port);
}

unsigned char parse_options(void)
{
    return static_cast<unsigned char>(engine().parseOptions());
}

long long is_config_valid(char *path)
{
    return engine().isConfigValid(text(path));
}

char *get_configs(void)
{
    return hold(engine().configsJson());
}

long change_config_field(char *json)
{
    return engine().changeConfigField(text(json));
}

char *get_proxies(void)
{
    return hold(engine().proxiesJson());
}

long change_proxy(char *group, char *proxy)
{
    return engine().changeProxy(text(group), text(proxy));
}

char *get_traffic(void)
{
    return hold(engine().trafficJson());
}

void async_test_delay(char *name, char *url, long timeout, long port)
{
    engine().asyncTestDelay(text(name), text(url), timeout, static_cast<int64_t>(port));
}

} // extern "C"
