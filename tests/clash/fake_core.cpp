// A scriptable stand-in for the core library, for the failure paths the real core never takes.
// Exports the core's 13 functions plus fake_core_script() and fake_core_calls().
#include "clash_exports.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {
constexpr const char *kConfigs = "{\"mixed-port\":7896,\"mode\":\"rule\"}";
constexpr const char *kProxies = "{\"proxies\":{}}";
// Guards the script, the call list and the returned buffers, since calls may come from several
// threads. It is not recursive: the helpers below lock it themselves, so they must not be called
// while it is held.
std::mutex g_mutex;
nlohmann::json g_script = nlohmann::json::object();
std::string g_calls;
// Keeps returned text alive after a call. A pointer stays valid until the next call that uses the
// same slot, so functions with different slots do not disturb each other.
std::string g_returned[4];
const ClashBridgeApi *g_bridge = nullptr;

// Appends to one string with semicolons between calls, such as "set_home_dir:/a;clash_init:/a", so
// a test can check order as well as arguments.
void record(const std::string &call)
{
    std::lock_guard lock(g_mutex);
    if (!g_calls.empty())
        g_calls += ';';
    g_calls += call;
}

long long number(const char *key, long long fallback)
{
    std::lock_guard lock(g_mutex);
    return g_script.contains(key) ? g_script[key].get<long long>() : fallback;
}

// With "stateful" set, the core remembers what it was told: a changed field shows in get_configs,
// a chosen node in get_proxies (as the screens see a real core do).
bool stateful()
{
    std::lock_guard lock(g_mutex);
    return g_script.value("stateful", false);
}

// Changes the JSON text kept under a script key, starting from the fallback if the key is not set,
// and stores it back as a string for the next read. Text that is not a JSON object is left alone.
// The change runs under the mutex, so it must not call record() or number().
void remember(const char *key, const char *fallback, const std::function<void(nlohmann::ordered_json &)> &change)
{
    std::lock_guard lock(g_mutex);
    nlohmann::ordered_json document =
        nlohmann::ordered_json::parse(g_script.contains(key) ? g_script[key].get<std::string>() : std::string(fallback),
                              nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return;
    change(document);
    g_script[key] = document.dump();
}

char *text(const char *key, const char *fallback, int slot)
{
    std::lock_guard lock(g_mutex);
    g_returned[slot] = g_script.contains(key) ? g_script[key].get<std::string>() : std::string(fallback);
    return g_returned[slot].data();
}
} // namespace

extern "C" {
CLASH_EXPORT void fake_core_script(const char *json)
{
    std::lock_guard lock(g_mutex);
    // Replaces the whole script, so whatever stateful mode remembered is lost too, and the call
    // list starts empty.
    g_script = nlohmann::json::parse(json);
    g_calls.clear();
}

CLASH_EXPORT const char *fake_core_calls()
{
    std::lock_guard lock(g_mutex);
    g_returned[3] = g_calls;
    return g_returned[3].c_str();
}

void init_native_api_bridge(void *api)
{
    g_bridge = static_cast<const ClashBridgeApi *>(api);
}
long long set_home_dir(char *dir)
{
    record(std::string("set_home_dir:") + dir);
    return 0;
}
long long clash_init(char *dir)
{
    record(std::string("clash_init:") + dir);
    return 0;
}
long long set_config(char *path)
{
    record(std::string("set_config:") + path);
    return 0;
}
long long set_ext_controller(unsigned long long port)
{
    record("set_ext_controller:" + std::to_string(port));
    return 0;
}
unsigned char parse_options(void)
{
    record("parse_options");
    return static_cast<unsigned char>(number("parse_options", 0));
}
long long is_config_valid(char *path)
{
    record(std::string("is_config_valid:") + path);
    return number("is_config_valid", 0);
}
char *get_configs(void)
{
    return text("get_configs", kConfigs, 0);
}
long change_config_field(char *json)
{
    record(std::string("change_config_field:") + json);
    const long code = long(number("change_config_field", 0));
    // Only an accepted change is remembered. With the default configuration, {"mode":"global"}
    // leaves mixed-port at 7896 and changes mode from rule to global.
    if (code == 0 && stateful()) {
        const nlohmann::ordered_json field = nlohmann::ordered_json::parse(json, nullptr, false);
        if (field.is_object())
            remember("get_configs", kConfigs, [&field](nlohmann::ordered_json &configs) { configs.update(field); });
    }
    return code;
}
// Callable from any thread, as the core's is. With "get_proxies_slow_ms" set, the next call
// takes its answer at once and hands it over that much later (a read that overlaps a change).
char *get_proxies(void)
{
    // One buffer per thread, so overlapping reads do not overwrite each other's answer. The
    // pointer holds until the same thread calls again.
    thread_local std::string answer;
    long long slow = 0;
    {
        std::lock_guard lock(g_mutex);
        answer = g_script.contains("get_proxies") ? g_script["get_proxies"].get<std::string>() : std::string(kProxies);
        slow = g_script.value("get_proxies_slow_ms", 0LL);
        // Erasing the key makes just one call slow; later ones answer at once.
        g_script.erase("get_proxies_slow_ms");
    }
    if (slow > 0) {
        record("get_proxies (slow)");
        // Sleeps after the mutex is released, so a change_proxy call can complete meanwhile and
        // this answer arrives out of date.
        std::this_thread::sleep_for(std::chrono::milliseconds(slow));
    }
    return answer.data();
}
long change_proxy(char *group, char *proxy)
{
    record(std::string("change_proxy:") + group + "," + proxy);
    const long code = long(number("change_proxy", 0));
    if (code == 0 && stateful()) {
        remember("get_proxies", kProxies, [&](nlohmann::ordered_json &proxies) {
            // An unknown group is ignored and the call still reports success; the node name is not
            // checked.
            if (proxies["proxies"].contains(group))
                proxies["proxies"][group]["now"] = proxy;
        });
    }
    return code;
}
char *get_traffic(void)
{
    return text("get_traffic", "{\"Up\":0,\"Down\":0}", 2);
}
void async_test_delay(char *, char *, long, long port)
{
    std::string answer;
    long long after = 0;
    {
        std::lock_guard lock(g_mutex);
        if (!g_script.contains("delay_answer"))
            return; // never answers
        answer = g_script["delay_answer"].get<std::string>();
        after = g_script.value("delay_after_ms", 0LL);
    }
    const ClashBridgeApi *bridge = g_bridge;
    // The call returns at once, so the thread holds its own copies of the answer, the port and the
    // bridge pointer. The answer is posted from this thread after the delay, which requires
    // init_native_api_bridge to have run before.
    std::thread([bridge, port, answer, after] {
        std::this_thread::sleep_for(std::chrono::milliseconds(after));
        bridge->post_text(port, answer.c_str());
    }).detach();
}
}
