// TLS over any stream, with OpenSSL on memory buffers so that the layer below can be anything
// (TCP, or another proxy's tunnel for a delay test's https address).
#pragma once

#include "config.h"
#include "outbound/stream.h"
#include "outbound/tls_session.h"

namespace clash {

// From a node's entry: `sni`/`servername`, else the WebSocket Host, else the server; ALPN as
// written, else h2 + http/1.1 for raw TLS and http/1.1 alone under WebSocket (a server that
// picks h2 there cannot upgrade).
TlsOptions tlsOptionsFor(const Proxy &proxy);

awaitable<Dialed> tlsLayer(StreamPtr lower, TlsOptions options);

} // namespace clash
