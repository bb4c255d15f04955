// The lenient JSON conversion: every target type from any JSON value, lists of them, and the
// depth-capped reader and writer.
#include "bean/clash_config_entity.h"
#include "bean/clash_log_entity.h"
#include "bean/generated/json/base/json_convert_content.h"
#include "bean/json_text.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Built at the first input and kept for later ones.
    static const tavren::JsonConvert convert;
    const auto json = tavren::parseJson(std::string_view(reinterpret_cast<const char *>(data), size));
    if (!json)
        return 0;
    (void)tavren::toJsonQString(*json);
    // The results are thrown away: what counts is that no value of a foreign type, such as an
    // array asked for as bool, crashes or throws out of a conversion.
    const auto one = [&](const nlohmann::ordered_json &value) {
        (void)convert.asT<QString>(value);
        (void)convert.asT<qint64>(value);
        (void)convert.asT<double>(value);
        (void)convert.asT<bool>(value);
        (void)convert.asT<QDateTime>(value);
        (void)convert.asT<nlohmann::ordered_json>(value);
        (void)convert.asT<tavren::ClashConfigEntity>(value);
        (void)convert.asT<tavren::ClashLogEntity>(value);
        (void)convert.convertListNotNull<QString>(&value);
        (void)convert.convertListNotNull<qint64>(&value);
        (void)convert.convertListNotNull<tavren::ClashLogEntity>(&value);
    };
    one(*json);
    // True for arrays and objects; iterating an object yields its values. This goes one level
    // down: for [1,{"a":2}] the lambda sees the whole array, 1 and {"a":2}, but not the inner 2.
    if (json->is_structured()) {
        for (const auto &element : *json)
            one(element);
    }
    if (json->is_object()) {
        // The converters get the whole object whatever their name, so most inputs lack the fields
        // one looks for.
        for (const auto &[name, converter] : convert.convertFuncMap)
            (void)converter(*json);
    }
    return 0;
}
