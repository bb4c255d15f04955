// tavren-demo: the demo panel (and the demo nodes when built in) on loopback until SIGINT/SIGTERM.

#include "demo_panel.h"
#ifdef TAVREN_DEMO_WITH_NODES
#include "demo_nodes.h"
#endif

#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace tavren::demo;

int main(int argc, char **argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string error;
    auto parsed = parseArguments(arguments, error);
    if (!parsed) {
        std::cerr << "tavren-demo: " << error << "\n" << usageText();
        return 2;
    }
    if (parsed->help) {
        std::cout << usageText();
        return 0;
    }
    if (parsed->probe)
        return probeDemoPanel(parsed->options) ? 0 : 1;

    // Blocked before any server thread starts, so every thread inherits the mask and only
    // sigwait below sees these signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    DemoPanelOptions options = parsed->options;
#ifdef TAVREN_DEMO_WITH_NODES
    DemoNodes nodes;
    if (!parsed->noNodes) {
        if (nodes.start()) {
            options.proxiesYaml = nodes.proxiesYaml();
            // The nodes' own site answers offline, unlike an outside address.
            options.delayTestUrl = "http://127.0.0.1:" + std::to_string(nodes.ports().site) + "/generate_204";
        } else
            std::cerr << "tavren-demo: the demo nodes did not start; the subscription lists nodes that do "
                         "not answer\n";
    }
#endif

    DemoPanel panel;
    if (!panel.start(options)) {
        std::cerr << "tavren-demo: " << panel.lastError() << " (is another tavren-demo running?)\n";
#ifdef TAVREN_DEMO_WITH_NODES
        nodes.stop();
#endif
        return 1;
    }

    // One write, so a reader of the log sees the whole block or none of it.
    std::ostringstream summary;
    summary << "tavren-demo: serving on loopback\n"
            << "  discovery   " << panel.discoveryBase(1) << "  " << panel.discoveryBase(2) << "  "
            << panel.discoveryBase(3) << "\n"
            << "  version     " << panel.versionBase(1) << "  " << panel.versionBase(2) << "  "
            << panel.versionBase(3) << "\n"
            << "  panel API   " << panel.apiBase() << "  (web pages under /#/...)\n"
            << "  inner API   " << panel.innerApiBase() << "\n"
            << "  web site    " << panel.webBase() << "\n";
    for (size_t i = 0; i < 3; ++i) {
        if (options.discoveryModes[i] != EndpointMode::Ok)
            summary << "  discovery " << i + 1 << " scripted: " << endpointModeText(options.discoveryModes[i])
                    << "\n";
        if (options.versionModes[i] != EndpointMode::Ok)
            summary << "  version " << i + 1 << " scripted: " << endpointModeText(options.versionModes[i])
                    << "\n";
    }
    // The "  account" line comes last: scripts/run-demo.sh waits for it.
    summary << "  account     " << DemoPanel::demoEmail << " / " << DemoPanel::demoPassword
            << "   invitation code " << DemoPanel::inviteCode << "\n";
    std::cout << summary.str() << std::flush;

    int received = 0;
    sigwait(&signals, &received);
    std::cout << "tavren-demo: stopping\n";
    panel.stop();
#ifdef TAVREN_DEMO_WITH_NODES
    nodes.stop();
#endif
    return 0;
}
