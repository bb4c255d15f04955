/*
 * Converts JSON into Qt variants by recursion over arrays and objects. recordVariant adds a rule
 * for the top level of a record, where null members lose their key, and leaves the values to
 * jsonVariant.
 */
#include "bean/json_variant.h"

#include "bean/json_text.h"

#include <QVariantList>
#include <QVariantMap>

namespace tavren {

QVariant jsonVariant(const nlohmann::ordered_json &json)
{
    switch (json.type()) {
    case nlohmann::ordered_json::value_t::null:
        // A valid variant holding a null pointer, unlike the invalid one that the default branch
        // returns.
        return QVariant::fromValue(nullptr);
    case nlohmann::ordered_json::value_t::boolean:
        return json.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer:
        return qlonglong(json.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned:
        // The parser stores non-negative whole numbers as unsigned, so a parsed 5 arrives here and
        // a parsed -5 in the signed case.
        return qulonglong(json.get<std::uint64_t>());
    case nlohmann::ordered_json::value_t::number_float:
        return json.get<double>();
    case nlohmann::ordered_json::value_t::string:
        return qStringFromJson(json);
    case nlohmann::ordered_json::value_t::array: {
        QVariantList list;
        list.reserve(qsizetype(json.size()));
        for (const auto &item : json)
            list.append(jsonVariant(item));
        return list;
    }
    case nlohmann::ordered_json::value_t::object: {
        // QVariantMap sorts by key, so the document's member order is not kept.
        QVariantMap map;
        for (const auto &[key, value] : json.items())
            map.insert(QString::fromStdString(key), jsonVariant(value));
        return map;
    }
    default:
        return {};
    }
}

QVariant recordVariant(const nlohmann::ordered_json &record)
{
    // A record writes an absent member as null; QML gets no key for it.
    QVariantMap map;
    for (const auto &[key, value] : record.items()) {
        // Nulls nested deeper in a value keep their keys.
        if (!value.is_null())
            map.insert(QString::fromStdString(key), jsonVariant(value));
    }
    return map;
}

} // namespace tavren
