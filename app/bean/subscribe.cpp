/*
 * Reads and writes the subscription record through one key table, which fromJson and toJson both
 * hand to the shared record helpers.
 */
#include "bean/subscribe.h"

#include "bean/record_fields.h"

#include <array>

namespace tavren {

namespace {
using F = records::StrictField<Subscribe>;
const std::array kFields{
    F{"d", &Subscribe::d},
    F{"u", &Subscribe::u},
    F{"email", &Subscribe::email},
    F{"expired_at", &Subscribe::expired_at},
    F{"plan", &Subscribe::plan},
    F{"plan_id", &Subscribe::plan_id},
    F{"reset_day", &Subscribe::reset_day},
    F{"subscribe_url", &Subscribe::subscribe_url},
    F{"token", &Subscribe::token},
    F{"transfer_enable", &Subscribe::transfer_enable},
    F{"uuid", &Subscribe::uuid},
};
// The deduced size must match this number. A member without a table line would be neither read nor
// written.
static_assert(kFields.size() == 11);
} // namespace

std::optional<Subscribe> Subscribe::fromJson(const nlohmann::ordered_json &object, QString *error)
{
    return records::readStrict<Subscribe>(object, kFields, error);
}

nlohmann::ordered_json Subscribe::toJson() const
{
    return records::writeFields<Subscribe>(*this, kFields);
}

} // namespace tavren
