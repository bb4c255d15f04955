#pragma once

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>
#include <vector>

namespace tavren {

// The core's general configuration as it reports it. Read leniently through jsonConvert(); the
// member order is the order toJson writes.
struct ClashConfigEntity {
    static constexpr const char *kTypeName = "ClashConfigEntity";

    std::optional<qint64> port;
    std::optional<qint64> socksPort;
    std::optional<qint64> redirPort;
    std::optional<qint64> tproxyPort;
    std::optional<qint64> mixedPort;
    std::optional<std::vector<nlohmann::ordered_json>> authentication; // elements kept as they are
    std::optional<bool> allowLan;
    std::optional<QString> bindAddress;
    std::optional<QString> mode; // "global", "rule", ...
    std::optional<QString> logLevel;
    std::optional<bool> ipv6;

    // Never fails: members that are missing, null or do not convert stay absent.
    static ClashConfigEntity fromJson(const nlohmann::ordered_json &object);
    nlohmann::ordered_json toJson() const;

    bool operator==(const ClashConfigEntity &) const = default;
};

} // namespace tavren
