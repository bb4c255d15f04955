/*
 * Derives the subscription card's sentences and bar from a subscription record. The QML-facing
 * methods first turn the screen's value into a record through fromVariant, then hand it to the
 * free functions, which do the date and traffic arithmetic. Nothing is kept between calls, so each
 * answer depends on the record given and, for the expiry text, on the current time.
 */
#include "screen/component/subscribe_card.h"

#include "translation/clash_translation.h"

#include <QJSValue>
#include <QJsonDocument>

#include <cmath>

using namespace Qt::StringLiterals;

namespace tavren {

namespace {
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
}

QString shortestDecimal(double value)
{
    // Infinity and NaN have no decimal form to extend, so they skip the ".0" step.
    if (!std::isfinite(value))
        return QString::number(value);
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    // Text with an exponent is left alone, as "1e+20.0" would not be a number.
    if (!text.contains(u'.') && !text.contains(u'e'))
        text += u".0"_s;
    return text;
}

int daysBetween(const QDateTime &from, const QDateTime &to)
{
    // Both moments are moved to local midnight first, so 23:50 to 00:10 the next day counts as one
    // day and two times on the same date as zero.
    const QDateTime fromDay(from.toLocalTime().date(), QTime(0, 0));
    const QDateTime toDay(to.toLocalTime().date(), QTime(0, 0));
    const qint64 hours = fromDay.secsTo(toDay) / 3600; // truncated
    // A day on which the clocks change lasts 23 or 25 hours; 23 / 24 = 0.96 and 25 / 24 = 1.04
    // both round to 1, where plain integer division would give 0 for the first.
    return int(std::round(double(hours) / 24.0));
}

SubscribeDesc getDesc(const Subscribe &subscribe, const QDateTime &now)
{
    if (!subscribe.expired_at)
        return {translate(u"长期有效"_s), false};
    // The record holds seconds, the comparison needs milliseconds. An expiry equal to the present
    // moment already counts as expired.
    const qint64 expiryMs = *subscribe.expired_at * 1000;
    if (expiryMs - now.toMSecsSinceEpoch() < 1)
        return {translate(u"已到期"_s), true};
    const QDateTime expiry = QDateTime::fromMSecsSinceEpoch(expiryMs).toLocalTime();
    // Looked up as sentences with their figures as parameters, so another language can order
    // them its own way; in Chinese they read as the one sentence they always were.
    QString text = translateParams(u"于 @date 到期，距离到期还有 @days 天。"_s,
                                   {{u"date"_s, expiry.toString(u"yyyy/MM/dd"_s)},
                                    {u"days"_s, QString::number(daysBetween(now, expiry))}});
    // Without a reset day the sentence about the reset is left out rather than showing "null".
    if (subscribe.reset_day)
        text += translateParams(u"已用流量将在 @reset 日后重置"_s, {{u"reset"_s, QString::number(*subscribe.reset_day)}});
    return {text, false};
}

SubscribeProgress getProgress(const Subscribe &subscribe)
{
    // Absent counters count as nothing used; an absent or zero allowance draws an empty bar.
    const double used = double(subscribe.d.value_or(0) + subscribe.u.value_or(0));
    const double total = double(subscribe.transfer_enable.value_or(0));
    SubscribeProgress progress;
    // The test for a positive total also avoids dividing by zero. Only the bar is clamped: 120 GiB
    // used of 100 fills it to 1.0, while the text still says 120.00 and 100.0.
    progress.fill = total > 0 ? std::clamp(used / total, 0.0, 1.0) : 0.0;
    progress.text = translateParams(u"已用 @used GB / 总计 @total GB"_s,
                                    {{u"used"_s, QString::number(used / kGiB, 'f', 2)},
                                     {u"total"_s, shortestDecimal(total / kGiB)}});
    return progress;
}

std::optional<Subscribe> SubscribeCards::fromVariant(const QVariant &value)
{
    // From QML a JavaScript object arrives wrapped as a QJSValue.
    const QVariant plain =
        value.metaType() == QMetaType::fromType<QJSValue>() ? value.value<QJSValue>().toVariant() : value;
    if (plain.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QByteArray text = QJsonDocument::fromVariant(plain).toJson(QJsonDocument::Compact);
    // Parsing with exceptions off keeps malformed text from throwing into QML.
    const auto json = nlohmann::ordered_json::parse(text.constData(), nullptr, false);
    return Subscribe::fromJson(json);
}

bool SubscribeCards::hasPlan(const QVariant &subscribe) const
{
    const auto record = fromVariant(subscribe);
    return record && record->plan_id;
}

QString SubscribeCards::planName(const QVariant &subscribe) const
{
    const auto record = fromVariant(subscribe);
    // The plan is free-form JSON here, so its shape is checked before the lookup; likewise the
    // name is read only if it is a string, since get would throw on another type.
    if (!record || !record->plan || !record->plan->is_object())
        return {};
    const auto it = record->plan->find("name");
    return it != record->plan->end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                         : QString();
}

QVariantMap SubscribeCards::desc(const QVariant &subscribe) const
{
    const auto record = fromVariant(subscribe);
    // A value that is no record gives an empty text and no red, rather than the wording for a
    // subscription without expiry.
    if (!record)
        return {{u"text"_s, QString()}, {u"expired"_s, false}};
    const SubscribeDesc d = getDesc(*record);
    return {{u"text"_s, d.text}, {u"expired"_s, d.expired}};
}

QVariantMap SubscribeCards::progress(const QVariant &subscribe) const
{
    // A missing record is replaced by a default one, so the card still gets a valid bar and text.
    const SubscribeProgress p = getProgress(fromVariant(subscribe).value_or(Subscribe{}));
    return {{u"fill"_s, p.fill}, {u"text"_s, p.text}};
}

} // namespace tavren
