#pragma once

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>
#include <string_view>

namespace tavren {

// Deepest nesting of arrays and objects accepted from outside JSON. Everything this client
// reads (panel answers, the core's documents, its own cache) stays far below it.
inline constexpr int kMaxJsonDepth = 64;

// Parses outside JSON text. Absent on any parse error, bad UTF-8 or nesting deeper than
// kMaxJsonDepth; never throws.
std::optional<nlohmann::ordered_json> parseJson(std::string_view text, int maxDepth = kMaxJsonDepth);
std::optional<nlohmann::ordered_json> parseJson(const QByteArray &text, int maxDepth = kMaxJsonDepth);

// Compact JSON text. Never throws: text that is not valid UTF-8 is written with replacement marks.
std::string toJsonText(const nlohmann::ordered_json &value);
QString toJsonQString(const nlohmann::ordered_json &value);

// Conversions between the records' text type and JSON strings (both UTF-8).
inline QString qStringFromJson(const nlohmann::ordered_json &value)
{
    const auto &text = value.get_ref<const std::string &>();
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}
inline nlohmann::ordered_json jsonFromQString(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), size_t(bytes.size()));
}

} // namespace tavren
