// Why a connection through a node failed, beyond what the sockets report.
#pragma once

#include <system_error>

namespace clash {

enum class DialError {
    Rejected = 1,     // a REJECT rule or node
    Unsupported,      // a node type this core cannot speak
    UpstreamRefused,  // the upstream proxy answered but refused the target
    UpstreamBadReply, // the upstream proxy's answer was not its protocol
    UpstreamAuth,     // the upstream proxy wanted other credentials
    NoRoute,          // the route ended nowhere (a relay group, a missing name)
    TlsHandshake,     // the TLS handshake with the node's server failed
    Certificate,      // the server's certificate did not verify
    WebSocket,        // the WebSocket upgrade was refused or malformed
    ProtocolError,    // the server broke its protocol after the handshake
    NoAnswer,         // the server closed before answering (often: credentials refused)
};

const std::error_category &dialCategory();

inline std::error_code make_error_code(DialError e)
{
    return {int(e), dialCategory()};
}

} // namespace clash

template <> struct std::is_error_code_enum<clash::DialError> : std::true_type {
};
