/*
 * Converts shop plans between JSON and Plan records, singly or as a list. One table pairing JSON
 * keys with members serves both directions, so reading and writing cannot drift apart. The list
 * reader runs the single reader on the elements in turn and gives up at the first failure.
 */
#include "bean/sub_plan.h"

#include "bean/record_fields.h"

#include <array>

namespace tavren {

namespace {
using F = records::StrictField<Plan>;
const std::array kFields{
    F{"capacity_limit", &Plan::capacity_limit},
    F{"content", &Plan::content},
    F{"created_at", &Plan::created_at},
    F{"group_id", &Plan::group_id},
    F{"half_year_price", &Plan::half_year_price},
    F{"id", &Plan::id},
    F{"month_price", &Plan::month_price},
    F{"name", &Plan::name},
    F{"onetime_price", &Plan::onetime_price},
    F{"quarter_price", &Plan::quarter_price},
    F{"renew", &Plan::renew},
    F{"reset_price", &Plan::reset_price},
    F{"reset_traffic_method", &Plan::reset_traffic_method},
    F{"show", &Plan::show},
    F{"sort", &Plan::sort},
    F{"speed_limit", &Plan::speed_limit},
    F{"three_year_price", &Plan::three_year_price},
    F{"transfer_enable", &Plan::transfer_enable},
    F{"two_year_price", &Plan::two_year_price},
    F{"updated_at", &Plan::updated_at},
    F{"year_price", &Plan::year_price},
};
// The array size is deduced from the entries, so a line added to or dropped from the table stops
// the build until this number is changed too.
static_assert(kFields.size() == 21);
} // namespace

std::optional<Plan> Plan::fromJson(const nlohmann::ordered_json &object, QString *error)
{
    return records::readStrict<Plan>(object, kFields, error);
}

std::optional<QList<Plan>> Plan::listFromJson(const nlohmann::ordered_json &list, QString *error)
{
    // Looping over a JSON object would visit its values as if they were list elements, so anything
    // but an array is refused first.
    if (!list.is_array()) {
        if (error)
            *error = QStringLiteral("not a JSON list");
        return std::nullopt;
    }
    QList<Plan> plans;
    plans.reserve(qsizetype(list.size()));
    for (const auto &element : list) {
        auto plan = fromJson(element, error);
        if (!plan)
            return std::nullopt;
        plans.append(std::move(*plan));
    }
    return plans;
}

nlohmann::ordered_json Plan::toJson() const
{
    return records::writeFields<Plan>(*this, kFields);
}

} // namespace tavren
