/*
 * Turns outside text into JSON under a nesting limit, and JSON back into compact text. Both parse
 * overloads share one path that reports any failure as an absent result, and both writers share
 * one dump call.
 */
#include "bean/json_text.h"

#include <QByteArray>

namespace tavren {

namespace {
struct TooDeep {};
} // namespace

std::optional<nlohmann::ordered_json> parseJson(std::string_view text, int maxDepth)
{
    // The callback sees the depth of every value as it opens; stopping there keeps hostile nesting
    // from ever reaching code that walks the document recursively.
    const auto callback = [maxDepth](int depth, nlohmann::ordered_json::parse_event_t event,
                                     nlohmann::ordered_json &) {
        // The outermost container opens at depth 0, so maxDepth counts the allowed levels: with 2,
        // [[1]] passes and [[[1]]] is refused when its third bracket opens.
        if ((event == nlohmann::ordered_json::parse_event_t::object_start ||
             event == nlohmann::ordered_json::parse_event_t::array_start) &&
            depth >= maxDepth)
            throw TooDeep{};
        // Returning false would drop the value from the result and let parsing go on.
        return true;
    };
    try {
        auto value =
            nlohmann::ordered_json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
        // With exceptions turned off, a syntax error shows up as a discarded value.
        if (value.is_discarded())
            return std::nullopt;
        return value;
    } catch (const TooDeep &) {
        return std::nullopt;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::optional<nlohmann::ordered_json> parseJson(const QByteArray &text, int maxDepth)
{
    return parseJson(std::string_view(text.constData(), size_t(text.size())), maxDepth);
}

std::string toJsonText(const nlohmann::ordered_json &value)
{
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

QString toJsonQString(const nlohmann::ordered_json &value)
{
    const std::string text = toJsonText(value);
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

} // namespace tavren
