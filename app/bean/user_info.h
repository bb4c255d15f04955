#pragma once

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>

namespace tavren {

// The signed-in user's account. Member names are the panel's JSON keys, in the order toJson
// writes them.
struct UserInfo {
    std::optional<QString> email;
    std::optional<qint64> transfer_enable;
    std::optional<qint64> created_at;
    std::optional<qint64> expired_at;
    std::optional<qint64> commission_balance;
    std::optional<qint64> plan_id;
    std::optional<QString> uuid;
    std::optional<QString> avatar_url;
    std::optional<qint64> last_login_at;

    static std::optional<UserInfo> fromJson(const nlohmann::ordered_json &object, QString *error = nullptr);
    nlohmann::ordered_json toJson() const;
    // The JSON text of toJson(), for log lines.
    QString toString() const;

    bool operator==(const UserInfo &) const = default;
};

} // namespace tavren
