/*
 * Reads and writes the account record through one key table shared by both directions, and renders
 * the written form as text.
 */
#include "bean/user_info.h"

#include "bean/record_fields.h"

#include <array>

namespace tavren {

namespace {
using F = records::StrictField<UserInfo>;
const std::array kFields{
    F{"email", &UserInfo::email},
    F{"transfer_enable", &UserInfo::transfer_enable},
    F{"created_at", &UserInfo::created_at},
    F{"expired_at", &UserInfo::expired_at},
    F{"commission_balance", &UserInfo::commission_balance},
    F{"plan_id", &UserInfo::plan_id},
    F{"uuid", &UserInfo::uuid},
    F{"avatar_url", &UserInfo::avatar_url},
    F{"last_login_at", &UserInfo::last_login_at},
};
// Must be raised together with the table when a member is added; a forgotten or surplus line fails
// here at compile time.
static_assert(kFields.size() == 9);
} // namespace

std::optional<UserInfo> UserInfo::fromJson(const nlohmann::ordered_json &object, QString *error)
{
    return records::readStrict<UserInfo>(object, kFields, error);
}

nlohmann::ordered_json UserInfo::toJson() const
{
    return records::writeFields<UserInfo>(*this, kFields);
}

QString UserInfo::toString() const
{
    return toJsonQString(toJson());
}

} // namespace tavren
