#pragma once

// The lenient conversion registry through which the core's records read their fields: values are
// coerced through their text form ("7896" -> 7896, 1 -> true, 5 -> "5") and anything that does not
// convert becomes absent. Nothing here throws to its caller; a failure leaves one debug line.

#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QString>

#include <any>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace tavren {

// A record the registry can build: it names itself with a static kTypeName.
template <class T>
concept JsonRecord = requires
{
    {
        T::kTypeName
        } -> std::convertible_to<const char *>;
};

class JsonConvert {
public:
    // From a JSON object with text keys to the record, held in std::any.
    using Converter = std::function<std::any(const nlohmann::ordered_json &object)>;

    // Exactly "ClashConfigEntity" and "ClashLogEntity".
    const std::map<std::string, Converter> convertFuncMap;

    JsonConvert();

    // Absent for a missing (nullptr) or null value, otherwise asT.
    template <class T> std::optional<T> convert(const nlohmann::ordered_json *value) const
    {
        if (!value || value->is_null())
            return std::nullopt;
        return asT<T>(*value);
    }

    // Absent for a missing or null value. Otherwise every element through asT; a value that is no
    // list, or any element that converts to absent, gives an empty list (and a debug line).
    template <class T>
    std::optional<std::vector<T>> convertListNotNull(const nlohmann::ordered_json *value) const
    {
        if (!value || value->is_null())
            return std::nullopt;
        try {
            if (!value->is_array())
                throw std::invalid_argument("not a list: " + textForm(*value));
            std::vector<T> list;
            list.reserve(value->size());
            for (const auto &element : *value) {
                auto converted = asT<T>(element);
                if (!converted)
                    throw std::invalid_argument("list element is null or does not convert");
                list.push_back(std::move(*converted));
            }
            return list;
        } catch (const std::exception &e) {
            logFailure(typeName<T>(), e.what());
            return std::vector<T>{};
        }
    }

    // The value as T, or absent. T is one of: nlohmann::ordered_json (any value; null is absent),
    // QString, qint64, double, bool, QDateTime, or a JsonRecord.
    template <class T> std::optional<T> asT(const nlohmann::ordered_json &value) const
    {
        try {
            return asTUnchecked<T>(value);
        } catch (const std::exception &e) {
            logFailure(typeName<T>(), e.what());
            return std::nullopt;
        }
    }

    // The text form used for coercion: strings as they are, everything else as compact JSON.
    static std::string textForm(const nlohmann::ordered_json &value);

    template <class T> static std::string typeName()
    {
        if constexpr (std::is_same_v<T, nlohmann::ordered_json>)
            return "json";
        else if constexpr (std::is_same_v<T, QString>)
            return "QString";
        else if constexpr (std::is_same_v<T, qint64>)
            return "qint64";
        else if constexpr (std::is_same_v<T, double>)
            return "double";
        else if constexpr (std::is_same_v<T, bool>)
            return "bool";
        else if constexpr (std::is_same_v<T, QDateTime>)
            return "QDateTime";
        else
            return T::kTypeName;
    }

    // Whole number from text: an integer, else a real number with its fraction dropped, else absent.
    static std::optional<qint64> parseWholeNumber(const std::string &text);
    // Real number from text (throws on a parse error).
    static double parseReal(const std::string &text);

private:
    template <class T> std::optional<T> asTUnchecked(const nlohmann::ordered_json &value) const
    {
        if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
            if (value.is_null())
                return std::nullopt;
            return value;
        } else if constexpr (std::is_same_v<T, QString>) {
            const std::string text = textForm(value);
            return QString::fromUtf8(text.data(), qsizetype(text.size()));
        } else if constexpr (std::is_same_v<T, qint64>) {
            if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
                return qint64(value.get<std::uint64_t>());
            if (value.is_number_integer() && !value.is_number_unsigned())
                return qint64(value.get<std::int64_t>());
            return parseWholeNumber(textForm(value));
        } else if constexpr (std::is_same_v<T, double>) {
            if (value.is_number_float())
                return value.get<double>();
            return parseReal(textForm(value));
        } else if constexpr (std::is_same_v<T, bool>) {
            if (value.is_boolean())
                return value.get<bool>();
            const std::string text = textForm(value);
            if (text == "0" || text == "1")
                return text == "1";
            return text == "true";
        } else if constexpr (std::is_same_v<T, QDateTime>) {
            const std::string text = textForm(value);
            const QDateTime parsed = QDateTime::fromString(
                QString::fromUtf8(text.data(), qsizetype(text.size())), Qt::ISODateWithMs);
            if (!parsed.isValid())
                throw std::invalid_argument("not an ISO 8601 date and time: " + text);
            return parsed;
        } else {
            static_assert(JsonRecord<T>, "asT: unsupported target type");
            std::any record = asRecord(T::kTypeName, value);
            return std::any_cast<T>(std::move(record));
        }
    }

    // Looks the type up in convertFuncMap; throws "<name> unimplemented" when it is not there.
    std::any asRecord(const std::string &typeName, const nlohmann::ordered_json &value) const;
    static void logFailure(const std::string &typeName, const char *error);
};

// The one process-wide instance, created at first use.
const JsonConvert &jsonConvert();

} // namespace tavren
