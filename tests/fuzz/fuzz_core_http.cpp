// The core's HTTP inbound: the request head and the forward-proxy request built from it.
#include "protocol.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    const auto end = text.find("\r\n\r\n");
    if (end != std::string_view::npos)
        text = text.substr(0, end);
    clash::HttpHead head;
    if (!clash::parseHttpHead(text, head))
        return 0;
    clash::Target target;
    std::string forward;
    if (!clash::parseProxyRequest(head, target, forward))
        return 0;
    if (target.host.empty() || target.port == 0)
        std::abort();
    // The rewritten request is one head: it must not carry a second request inside it.
    if (!forward.empty() && forward.find("\r\n\r\n") != forward.size() - 4)
        std::abort();
    (void)target.display();
    return 0;
}
