#pragma once

// One field table per record drives both directions, so reading and writing cannot drift apart.
// Strict rules (panel records): whole numbers only from JSON integers that fit 64 bits, text only
// from JSON strings, "any" members take the value unchanged; one bad member fails the record.

#include "bean/json_text.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

namespace tavren::records {

template <class R> struct StrictField {
    const char *key;
    std::variant<std::optional<qint64> R::*, std::optional<QString> R::*,
                 std::optional<nlohmann::ordered_json> R::*>
        member;
};

template <class... F> struct Overloaded : F... {
    using F::operator()...;
};
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// Absent when the value is not an object or a member breaks its type rule; `error` then names it.
template <class R>
std::optional<R> readStrict(const nlohmann::ordered_json &object, std::span<const StrictField<R>> fields,
                            QString *error)
{
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (!object.is_object())
        return fail(QStringLiteral("not a JSON object"));
    R record;
    for (const StrictField<R> &field : fields) {
        const auto it = object.find(field.key);
        if (it == object.end() || it->is_null())
            continue;
        const nlohmann::ordered_json &value = *it;
        const bool ok = std::visit(Overloaded{
                                       [&](std::optional<qint64> R::*member) {
                                           // Integers only: 20.0 and 1e3 arrive as floats and are refused.
                                           if (value.is_number_unsigned()) {
                                               const auto number = value.get<std::uint64_t>();
                                               if (number > std::uint64_t(INT64_MAX))
                                                   return false;
                                               record.*member = qint64(number);
                                               return true;
                                           }
                                           if (!value.is_number_integer())
                                               return false;
                                           record.*member = value.get<std::int64_t>();
                                           return true;
                                       },
                                       [&](std::optional<QString> R::*member) {
                                           if (!value.is_string())
                                               return false;
                                           record.*member = qStringFromJson(value);
                                           return true;
                                       },
                                       [&](std::optional<nlohmann::ordered_json> R::*member) {
                                           record.*member = value;
                                           return true;
                                       },
                                   },
                                   field.member);
        if (!ok)
            return fail(QString::fromLatin1(field.key) + QStringLiteral(": wrong type"));
    }
    return record;
}

// Every key of the table in table order; absent members as null.
template <class R> nlohmann::ordered_json writeFields(const R &record, std::span<const StrictField<R>> fields)
{
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const StrictField<R> &field : fields) {
        nlohmann::ordered_json &slot = object[field.key];
        std::visit(Overloaded{
                       [&](std::optional<qint64> R::*member) {
                           if (const auto &v = record.*member)
                               slot = std::int64_t(*v);
                       },
                       [&](std::optional<QString> R::*member) {
                           if (const auto &v = record.*member)
                               slot = jsonFromQString(*v);
                       },
                       [&](std::optional<nlohmann::ordered_json> R::*member) {
                           if (const auto &v = record.*member)
                               slot = *v;
                       },
                   },
                   field.member);
    }
    return object;
}

} // namespace tavren::records
