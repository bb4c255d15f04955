#pragma once

#include <nlohmann/json.hpp>

#include <QList>
#include <QString>

#include <optional>

namespace tavren {

// One purchasable plan of the shop. Prices are in hundredths of the currency unit, as the panel
// sends them. Member names are the panel's JSON keys; their order is the order toJson writes.
struct Plan {
    std::optional<qint64> capacity_limit;
    std::optional<QString> content;
    std::optional<qint64> created_at;
    std::optional<qint64> group_id;
    std::optional<qint64> half_year_price;
    std::optional<qint64> id;
    std::optional<qint64> month_price;
    std::optional<QString> name;
    std::optional<qint64> onetime_price;
    std::optional<qint64> quarter_price;
    std::optional<qint64> renew;
    std::optional<qint64> reset_price;
    std::optional<qint64> reset_traffic_method;
    std::optional<qint64> show;
    std::optional<qint64> sort;
    std::optional<qint64> speed_limit;
    std::optional<qint64> three_year_price;
    std::optional<qint64> transfer_enable;
    std::optional<qint64> two_year_price;
    std::optional<qint64> updated_at;
    std::optional<qint64> year_price;

    // Absent when `object` is not an object or any member breaks its type rule (`error` says which).
    static std::optional<Plan> fromJson(const nlohmann::ordered_json &object, QString *error = nullptr);
    // All or nothing: one bad element (or a value that is not a list) gives absent.
    static std::optional<QList<Plan>> listFromJson(const nlohmann::ordered_json &list,
                                                   QString *error = nullptr);
    nlohmann::ordered_json toJson() const;

    bool operator==(const Plan &) const = default;
};

} // namespace tavren
