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
        }
        return "dial error";
    }
};

} // namespace

const std::error_category &dialCategory()
{
    static const DialCategory category;
    return category;
}

} // namespace clash
