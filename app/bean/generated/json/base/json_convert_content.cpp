/*
 * Holds the registry of record builders and the text parsing that the header's asT templates fall
 * back on. For a record type, asT calls asRecord, which finds the builder by type name and runs
 * the record's fromJson; that in turn reads its fields through jsonConvert(). Failures in asRecord
 * and parseReal are exceptions, which asT catches and hands to logFailure.
 */
#include "bean/generated/json/base/json_convert_content.h"

#include "bean/clash_config_entity.h"
#include "bean/clash_log_entity.h"
#include "bean/json_text.h"
#include "runtime/logging.h"

#include <limits>

namespace tavren {

namespace {
// Blank text becomes empty, which both number parsers then treat as no number.
std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    return text.substr(first, last - first + 1);
}

template <class R> JsonConvert::Converter converterFor()
{
    return [](const nlohmann::ordered_json &object) { return std::any(R::fromJson(object)); };
}
} // namespace

JsonConvert::JsonConvert()
    : convertFuncMap{
          {ClashConfigEntity::kTypeName, converterFor<ClashConfigEntity>()},
          {ClashLogEntity::kTypeName, converterFor<ClashLogEntity>()},
      }
{
}

// Construction just stores the builders without running them, so a fromJson that calls back here
// cannot re-enter the initialisation.
const JsonConvert &jsonConvert()
{
    static const JsonConvert instance;
    return instance;
}

std::string JsonConvert::textForm(const nlohmann::ordered_json &value)
{
    // Taken without the quotes that dumping would add, so the string "7896" can parse as a number.
    if (value.is_string())
        return value.get_ref<const std::string &>();
    return toJsonText(value);
}

// " +42 " gives 42 on the integer path. "-7.9" stops that path at the dot, parses as a real and
// truncates towards zero to -7.
std::optional<qint64> JsonConvert::parseWholeNumber(const std::string &text)
{
    std::string digits = trimmed(text);
    // std::from_chars accepts a minus sign but no leading plus.
    if (!digits.empty() && digits.front() == '+')
        digits.erase(0, 1);
    std::int64_t whole = 0;
    const char *begin = digits.data();
    const char *end = digits.data() + digits.size();
    if (!digits.empty()) {
        const auto [next, error] = std::from_chars(begin, end, whole);
        if (error == std::errc() && next == end)
            return qint64(whole);
    }
    // Not a whole number: try a real one and drop its fraction. Values past 64 bits stay absent.
    double real = 0;
    try {
        real = parseReal(text);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    const double truncated = std::trunc(real);
    // The upper bound is excluded because 2^63 is one past the largest qint64, while -2^63 still
    // fits. The test must precede the cast, which is undefined for values out of range.
    if (!std::isfinite(truncated) || truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0)
        return std::nullopt;
    return qint64(truncated);
}

double JsonConvert::parseReal(const std::string &text)
{
    std::string number = trimmed(text);
    if (!number.empty() && number.front() == '+')
        number.erase(0, 1);
    double value = 0;
    const char *end = number.data() + number.size();
    const auto [next, error] = std::from_chars(number.data(), end, value, std::chars_format::general);
    // Requiring next == end refuses trailing text such as "12abc".
    if (number.empty() || error != std::errc() || next != end)
        throw std::invalid_argument("not a number: " + text);
    return value;
}

std::any JsonConvert::asRecord(const std::string &typeName, const nlohmann::ordered_json &value) const
{
    const auto it = convertFuncMap.find(typeName);
    if (it == convertFuncMap.end())
        throw std::invalid_argument(typeName + " unimplemented");
    // Without this check a list would yield a record with all members absent instead of a failed
    // conversion.
    if (!value.is_object())
        throw std::invalid_argument("not a JSON object: " + textForm(value));
    return it->second(value);
}

void JsonConvert::logFailure(const std::string &typeName, const char *error)
{
    // No stack trace in C++: the type and the cause identify the field well enough.
    qCDebug(lcClash).noquote() << QString::fromUtf8("asT<" + typeName + "> " + error);
}

} // namespace tavren
