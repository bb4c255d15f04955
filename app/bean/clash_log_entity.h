/*
 * Declares a log entry with two optional texts, its JSON conversions and a member-wise comparison.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>

namespace tavren {

// One log line of the core.
struct ClashLogEntity {
    static constexpr const char *kTypeName = "ClashLogEntity";

    std::optional<QString> type;
    std::optional<QString> payload;

    // Anything but an object gives a record with both members absent.
    static ClashLogEntity fromJson(const nlohmann::ordered_json &object);
    nlohmann::ordered_json toJson() const;

    bool operator==(const ClashLogEntity &) const = default;
};

} // namespace tavren
