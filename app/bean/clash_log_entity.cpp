/*
 * Reads and writes a core log entry through a two-entry table of text members, shared by both
 * directions so that keys and order agree.
 */
#include "bean/clash_log_entity.h"

#include "bean/generated/json/base/json_convert_content.h"
#include "bean/json_text.h"

#include <array>

namespace tavren {

namespace {
struct Field {
    const char *key;
    std::optional<QString> ClashLogEntity::*member;
};
constexpr std::array kFields{Field{"type", &ClashLogEntity::type},
                             Field{"payload", &ClashLogEntity::payload}};
} // namespace

ClashLogEntity ClashLogEntity::fromJson(const nlohmann::ordered_json &object)
{
    ClashLogEntity entity;
    for (const Field &field : kFields) {
        // Stays null for a non-object or a missing key, which convert answers with an absent
        // member.
        const nlohmann::ordered_json *value = nullptr;
        if (object.is_object()) {
            if (const auto it = object.find(field.key); it != object.end())
                value = &*it;
        }
        // Values that are not strings are kept as their JSON text, so a payload of 5 becomes "5".
        entity.*field.member = jsonConvert().convert<QString>(value);
    }
    return entity;
}

nlohmann::ordered_json ClashLogEntity::toJson() const
{
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const Field &field : kFields) {
        const auto &value = this->*field.member;
        // An absent member is written as null, which keeps it distinct from empty text.
        object[field.key] = value ? jsonFromQString(*value) : nlohmann::ordered_json();
    }
    return object;
}

} // namespace tavren
