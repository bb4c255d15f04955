// The control interface's request reader and its caller check: several requests may arrive on
// one connection; each is complete, incomplete or refused with an error status.
#include "protocol.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view buffer(reinterpret_cast<const char *>(data), size);
    for (int i = 0; i < 8 && !buffer.empty(); ++i) {
        const clash::ControlRequest request = clash::parseControlRequest(buffer);
        if (request.state == clash::ControlRequest::State::Incomplete)
            return 0;
        if (request.state == clash::ControlRequest::State::Refused) {
            if (request.status < 400 || request.status > 499 || !request.close)
                std::abort();
            return 0;
        }
        if (request.consumed == 0 || request.consumed > buffer.size() ||
            request.body.size() > clash::kControlMaxBody)
            std::abort();
        // Only loopback names with a port may pass, and never with an Origin.
        if (clash::controlCallerAllowed(request.head, 22345)) {
            const std::string *host = request.head.header("host");
            std::string name = host ? *host : std::string();
            for (char &c : name)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            if (request.head.header("origin") || (name != "127.0.0.1:22345" && name != "localhost:22345"))
                std::abort();
        }
        buffer.remove_prefix(request.consumed);
    }
    return 0;
}
