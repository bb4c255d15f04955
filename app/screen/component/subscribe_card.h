#pragma once

#include "bean/subscribe.h"

#include <QDateTime>
#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace tavren {

// The subscription card's texts.
struct SubscribeDesc {
    QString text;
    bool expired = false; // drawn in red
};
struct SubscribeProgress {
    double fill = 0;  // 0..1
    QString text;     // "已用 U GB / 总计 T GB"
};

// "长期有效", "已到期", or the expiry date, the days left and the reset day.
SubscribeDesc getDesc(const Subscribe &subscribe, const QDateTime &now = QDateTime::currentDateTime());
// Whole local calendar days from `from` to `to`, so a daylight-saving change in between does
// not change the count.
int daysBetween(const QDateTime &from, const QDateTime &to);
SubscribeProgress getProgress(const Subscribe &subscribe);
// A real number in its shortest exact decimal form, with ".0" for whole numbers (15 -> "15.0").
QString shortestDecimal(double value);

// The card's rules for the screens; the subscription record comes as its JSON map.
class SubscribeCards : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // Whether the map holds a plan ("plan_id" present).
    Q_INVOKABLE bool hasPlan(const QVariant &subscribe) const;
    Q_INVOKABLE QString planName(const QVariant &subscribe) const;
    // {"text": ..., "expired": bool}
    Q_INVOKABLE QVariantMap desc(const QVariant &subscribe) const;
    // {"fill": 0..1, "text": ...}
    Q_INVOKABLE QVariantMap progress(const QVariant &subscribe) const;

    // The record of a screen's JSON map; absent when it is none.
    static std::optional<Subscribe> fromVariant(const QVariant &value);
};

} // namespace tavren
