/*
 * Gives the dial failures their texts and their own std::error_category, so that they travel in
 * the same error code type as socket errors and the two are told apart by category.
 */
#include "errors.h"

#include <string>

namespace clash {

namespace {

class DialCategory final : public std::error_category {
public:
    const char *name() const noexcept override { return "dial"; }
    std::string message(int value) const override
    {
        switch (DialError(value)) {
        case DialError::Rejected:
            return "rejected by rule";
        case DialError::Unsupported:
            return "node type not supported by this core";
        case DialError::UpstreamRefused:
            return "upstream proxy refused the target";
        case DialError::UpstreamBadReply:
            return "upstream proxy sent a malformed reply";
        case DialError::UpstreamAuth:
            return "upstream proxy refused the credentials";
        case DialError::NoRoute:
            return "no usable node";
        case DialError::TlsHandshake:
            return "TLS handshake failed";
        case DialError::Certificate:
            return "certificate verification failed";
        case DialError::WebSocket:
            return "WebSocket upgrade failed";
        case DialError::ProtocolError:
            return "server broke the protocol";
        case DialError::NoAnswer:
            return "server closed the connection without answering (credentials refused?)";
        }
        // Reached only by a value outside the enum, such as 0. The switch has no default, so a
        // compiler can warn about an enumerator without a text.
        return "dial error";
    }
};

} // namespace

// Error codes compare their categories by address, so callers must share this one object. It is
// built on the first call, which is thread-safe for a local static.
const std::error_category &dialCategory()
{
    static const DialCategory category;
    return category;
}

} // namespace clash
