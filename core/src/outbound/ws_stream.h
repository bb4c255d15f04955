// WebSocket as a transport (`network: ws`): the upgrade, then the proxy stream as the
// concatenation of binary frames (client frames masked).
#pragma once

#include "config.h"
#include "outbound/stream.h"

namespace clash {

struct WsOptions {
    std::string path = "/";
    std::string host; // when the headers have no Host
    std::vector<std::pair<std::string, std::string>> headers;
};

WsOptions wsOptionsFor(const Proxy &proxy);

awaitable<Dialed> wsLayer(StreamPtr lower, WsOptions options);

} // namespace clash
