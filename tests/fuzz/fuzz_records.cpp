// Every record read from hostile JSON: fromJson never crashes, and what it accepts writes back
// out and reads in again to the same record.
#include "bean/clash_config_entity.h"
#include "bean/clash_log_entity.h"
#include "bean/json_text.h"
#include "bean/sub_plan.h"
#include "bean/subscribe.h"
#include "bean/user_info.h"

#include <cstdlib>
#include <string_view>

namespace {

template <class Record> void roundTrip(const nlohmann::ordered_json &object)
{
    QString why;
    const auto record = Record::fromJson(object, &why);
    if (!record)
        return;
    const auto again = Record::fromJson(record->toJson(), &why);
    if (!again || again->toJson() != record->toJson())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto json = tavren::parseJson(std::string_view(reinterpret_cast<const char *>(data), size));
    if (!json)
        return 0;
    if (json->is_array()) {
        QString why;
        if (const auto plans = tavren::Plan::listFromJson(*json, &why)) {
            for (const auto &plan : *plans)
                (void)tavren::toJsonText(plan.toJson());
        }
        return 0;
    }
    if (!json->is_object())
        return 0;
    roundTrip<tavren::Plan>(*json);
    roundTrip<tavren::Subscribe>(*json);
    roundTrip<tavren::UserInfo>(*json);
    // The core's records are lenient: anything converts, and writes out as JSON text.
    (void)tavren::toJsonText(tavren::ClashConfigEntity::fromJson(*json).toJson());
    (void)tavren::toJsonText(tavren::ClashLogEntity::fromJson(*json).toJson());
    return 0;
}
