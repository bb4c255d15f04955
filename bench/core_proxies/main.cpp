// get_proxies for subscriptions of growing size, against the load of the same file (which is
// linear) as the baseline: the ratio should stay flat as the node count grows.
//   build/release/bin/core_proxies [largest count, default 150000]
#include "clash_exports.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

int main(int argc, char **argv)
{
    const long largest = argc > 1 ? std::atol(argv[1]) : 150000;
    char dir[] = "/tmp/tavren-bench-proxies-XXXXXX";
    if (!::mkdtemp(dir))
        return 1;
    clash_init(dir);
    std::printf("%10s %12s %12s %10s %12s\n", "nodes", "load s", "get_proxies s", "ratio", "bytes");
    for (long count = 5000; count <= largest; count *= 2) {
        std::string text = "log-level: silent\nproxies:\n";
        for (long i = 0; i < count; ++i)
            text += "  - {name: node-" + std::to_string(i) + ", type: http, server: 127.0.0.1, port: 9}\n";
        text += "proxy-groups:\n  - {name: All, type: select, proxies: [";
        for (long i = 0; i < count; ++i)
            text += (i ? ",node-" : "node-") + std::to_string(i);
        text += "]}\n";
        const std::string path = std::string(dir) + "/many.yaml";
        std::ofstream(path) << text;
        const auto t0 = std::chrono::steady_clock::now();
        set_config(const_cast<char *>(path.c_str()));
        if (parse_options() != 0)
            return 1;
        const auto t1 = std::chrono::steady_clock::now();
        const std::string json = get_proxies();
        const auto t2 = std::chrono::steady_clock::now();
        std::printf("%10ld %12.3f %12.3f %10.3f %12zu\n", count, seconds(t1 - t0), seconds(t2 - t1),
                    seconds(t2 - t1) / seconds(t1 - t0), json.size());
        std::remove(path.c_str());
        if (count * 2 > largest && count != largest)
            count = largest / 2; // end on the largest size asked for
    }
    ::rmdir(dir);
    return 0;
}
