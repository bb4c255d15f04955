#pragma once

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>

namespace tavren {

// The signed-in user's current subscription. Member names are the panel's JSON keys, in the
// order toJson writes them.
struct Subscribe {
    std::optional<qint64> d; // bytes downloaded this period
    std::optional<qint64> u; // bytes uploaded this period
    std::optional<QString> email;
    std::optional<qint64> expired_at;           // seconds since the epoch; absent: never expires
    std::optional<nlohmann::ordered_json> plan; // the panel's plan value, kept as sent
    std::optional<qint64> plan_id;              // absent: no subscription
    std::optional<qint64> reset_day;
    std::optional<QString> subscribe_url;
    std::optional<QString> token;
    std::optional<qint64> transfer_enable;
    std::optional<QString> uuid;

    static std::optional<Subscribe> fromJson(const nlohmann::ordered_json &object, QString *error = nullptr);
    nlohmann::ordered_json toJson() const;

    bool operator==(const Subscribe &) const = default;
};

} // namespace tavren
