// tavren-demo-nodes: runs the demo nodes and the target site until interrupted.
//   tavren-demo-nodes            serve on the default ports
//   tavren-demo-nodes --yaml     print a whole configuration using the nodes, then exit
#include "demo_nodes.h"

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--yaml") == 0) {
        std::fputs(demoSubscriptionYaml().c_str(), stdout);
        return 0;
    }
    if (argc > 1) {
        std::fprintf(stderr, "usage: %s [--yaml]\n", argv[0]);
        return 2;
    }
    // Block the stop signals before any thread starts, then wait for one here.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    DemoNodes nodes;
    if (!nodes.start()) {
        std::fprintf(stderr, "demo nodes: %s\n", nodes.lastError().c_str());
        return 1;
    }
    const DemoNodesPorts ports = nodes.ports();
    std::printf("demo site        http://127.0.0.1:%d/\n", ports.site);
    std::printf("%-16s 127.0.0.1:%d (http)\n", kDemoHttpNodeName, ports.httpNode);
    std::printf("%-16s 127.0.0.1:%d (socks5, %s / %s)\n", kDemoSocksNodeName, ports.socksNode, kDemoSocksUser,
                kDemoSocksPassword);
    std::printf("%-16s 127.0.0.1:%d (accepts, never answers)\n", kDemoBlackHoleName, ports.blackHole);
    std::fflush(stdout);
    int received = 0;
    sigwait(&stopSignals, &received);
    nodes.stop();
    return 0;
}
