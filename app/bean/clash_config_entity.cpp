/*
 * Maps the core's configuration between JSON and ClashConfigEntity through one table that pairs a
 * key with a pointer to a member. fromJson and toJson both walk that table, and std::visit picks
 * the branch that fits the member's type, so key names and their order are stated once. Reading
 * goes through the shared JsonConvert, which leaves unusable scalar values absent. Writing emits
 * each key of the table, with null for an absent member.
 */
#include "bean/clash_config_entity.h"

#include "bean/generated/json/base/json_convert_content.h"
#include "bean/json_text.h"
#include "bean/record_fields.h"

#include <array>
#include <variant>

namespace tavren {

namespace {
using Self = ClashConfigEntity;
// The alternative held by the variant selects the conversion in both directions. A member of a new
// type needs an alternative here and a branch in both visits, or the code does not compile.
struct Field {
    const char *key;
    std::variant<std::optional<qint64> Self::*, std::optional<bool> Self::*, std::optional<QString> Self::*,
                 std::optional<std::vector<nlohmann::ordered_json>> Self::*>
        member;
};
// ordered_json keeps insertion order, so the order of these entries is the key order of the
// written JSON.
const std::array kFields{
    Field{"port", &Self::port},
    Field{"socks-port", &Self::socksPort},
    Field{"redir-port", &Self::redirPort},
    Field{"tproxy-port", &Self::tproxyPort},
    Field{"mixed-port", &Self::mixedPort},
    Field{"authentication", &Self::authentication},
    Field{"allow-lan", &Self::allowLan},
    Field{"bind-address", &Self::bindAddress},
    Field{"mode", &Self::mode},
    Field{"log-level", &Self::logLevel},
    Field{"ipv6", &Self::ipv6},
};
static_assert(kFields.size() == 11);

// Null covers both a non-object and a missing key, and the converter turns it into an absent
// member. Otherwise the pointer leads into `object` and is valid while that stays unchanged.
const nlohmann::ordered_json *lookUp(const nlohmann::ordered_json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}
} // namespace

ClashConfigEntity ClashConfigEntity::fromJson(const nlohmann::ordered_json &object)
{
    const JsonConvert &convert = jsonConvert();
    ClashConfigEntity entity;
    for (const Field &field : kFields) {
        const nlohmann::ordered_json *value = lookUp(object, field.key);
        std::visit(
            records::Overloaded{
                [&](std::optional<qint64> Self::*member) { entity.*member = convert.convert<qint64>(value); },
                [&](std::optional<bool> Self::*member) { entity.*member = convert.convert<bool>(value); },
                [&](std::optional<QString> Self::*member) {
                    entity.*member = convert.convert<QString>(value);
                },
                [&](std::optional<std::vector<nlohmann::ordered_json>> Self::*member) {
                    // A bad list is not absent but empty: ["a", null] gives [], while a null value
                    // leaves the member absent.
                    entity.*member = convert.convertListNotNull<nlohmann::ordered_json>(value);
                },
            },
            field.member);
    }
    return entity;
}

nlohmann::ordered_json ClashConfigEntity::toJson() const
{
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const Field &field : kFields) {
        // operator[] inserts the key with a null value at once, so a member without a value still
        // appears as null.
        nlohmann::ordered_json &slot = object[field.key];
        std::visit(records::Overloaded{
                       [&](std::optional<qint64> Self::*member) {
                           if (const auto &v = this->*member)
                               slot = std::int64_t(*v);
                       },
                       [&](std::optional<bool> Self::*member) {
                           if (const auto &v = this->*member)
                               slot = *v;
                       },
                       [&](std::optional<QString> Self::*member) {
                           if (const auto &v = this->*member)
                               slot = jsonFromQString(*v);
                       },
                       [&](std::optional<std::vector<nlohmann::ordered_json>> Self::*member) {
                           if (const auto &v = this->*member)
                               slot = *v;
                       },
                   },
                   field.member);
    }
    return object;
}

} // namespace tavren
