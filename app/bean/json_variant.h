#pragma once

#include <nlohmann/json.hpp>

#include <QVariant>

namespace tavren {

// JSON straight to the variants QML reads: whole numbers stay 64-bit integers, null is a null
// variant.
QVariant jsonVariant(const nlohmann::ordered_json &json);

// A record as QML sees it: a map with 64-bit integers kept and no key for an absent member,
// unlike an empty text.
QVariant recordVariant(const nlohmann::ordered_json &record);

} // namespace tavren
