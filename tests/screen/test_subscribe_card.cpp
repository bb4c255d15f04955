/*
 * Checks the texts and numbers of the subscription card: the expiry sentence, the count of days,
 * the traffic progress and the decimal format. The plain functions are tested first, then
 * SubscribeCards, which takes the same record as a loosely typed value from QML. Each test has a
 * _data function that fills a table, and the test body runs once for each row. Tests that depend
 * on the calendar switch the time zone of the whole process before they work with local times, and
 * cleanup puts it back to UTC after each row.
 */
#include "screen/component/subscribe_card.h"

#include <QJSEngine>
#include <QTest>
#include <QTimeZone>

#include <ctime>

using namespace tavren;
using namespace Qt::StringLiterals;

namespace {
// The LL suffix makes the product 64-bit. The table needs it: 100 * kGiB is 107374182400, far
// beyond 32 bits.
constexpr qint64 kGiB = 1024LL * 1024 * 1024;

// The C library keeps the zone it has read, so changing TZ takes effect reliably only after tzset.
// The change holds for the whole process, not just for the calling test.
void useTimeZone(const char *zone)
{
    qputenv("TZ", zone);
    tzset();
}

// Carries no zone of its own: the value means local time, so the instant it stands for depends on
// the zone in force.
QDateTime local(int y, int mo, int d, int h, int mi)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi));
}
} // namespace

class TestSubscribeCard : public QObject {
    Q_OBJECT

private slots:
    // Runs after each row, also after a failed one, so no zone leaks into the next.
    void cleanup() { useTimeZone("UTC"); }

    void desc_data()
    {
        QTest::addColumn<std::optional<qint64>>("expiresInSeconds"); // from now; absent: never
        QTest::addColumn<std::optional<qint64>>("resetDay");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("expired");
        // A reset day is given in this row and the two expired ones, yet the expected text leaves
        // it out: the reset sentence appears only beside a future expiry date.
        QTest::newRow("no expiry") << std::optional<qint64>() << std::optional<qint64>(12) << u"长期有效"_s << false;
        QTest::newRow("past") << std::optional<qint64>(-86400) << std::optional<qint64>(12) << u"已到期"_s << true;
        // The boundary belongs to the expired side: zero seconds left is already expired.
        QTest::newRow("equal to now") << std::optional<qint64>(0) << std::optional<qint64>(12) << u"已到期"_s << true;
        // From 15 June 10:00, 3 * 86400 = 259200 seconds lead to 18 June 10:00, which gives both
        // the date and the 3 days in the text. The 12 is inserted as it stands.
        QTest::newRow("in three days")
            << std::optional<qint64>(3 * 86400) << std::optional<qint64>(12)
            << u"于 2024/06/18 到期，距离到期还有 3 天。已用流量将在 12 日后重置"_s << false;
        // Left open by the page's rules: no reset day leaves its sentence out instead of "null".
        QTest::newRow("no reset day") << std::optional<qint64>(3 * 86400) << std::optional<qint64>()
                                      << u"于 2024/06/18 到期，距离到期还有 3 天。"_s << false;
    }
    void desc()
    {
        QFETCH(std::optional<qint64>, expiresInSeconds);
        QFETCH(std::optional<qint64>, resetDay);
        QFETCH(QString, text);
        QFETCH(bool, expired);
        // Must come before now is built, because its conversion to epoch seconds uses the zone, as
        // does the date printed in the text.
        useTimeZone("Asia/Shanghai");
        const QDateTime now = local(2024, 6, 15, 10, 0);
        Subscribe subscribe;
        subscribe.plan_id = 1;
        subscribe.reset_day = resetDay;
        // An absent value leaves expired_at unset, which means "never expires"; storing 0 instead
        // would be a date in 1970.
        if (expiresInSeconds)
            subscribe.expired_at = now.toSecsSinceEpoch() + *expiresInSeconds;
        const SubscribeDesc desc = getDesc(subscribe, now);
        QCOMPARE(desc.text, text);
        QCOMPARE(desc.expired, expired);
    }

    void daysBetween_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QDateTime>("from");
        QTest::addColumn<QDateTime>("to");
        QTest::addColumn<int>("days");
        QTest::newRow("later today") << "Asia/Shanghai"_ba << local(2024, 6, 15, 23, 50) << local(2024, 6, 15, 23, 59) << 0;
        // Calendar dates are counted, not spans of 24 hours: these 40 minutes cross midnight and
        // make 1 day, while the 47 hours 49 minutes of the next row also make 1.
        QTest::newRow("just after midnight") << "Asia/Shanghai"_ba << local(2024, 6, 15, 23, 50) << local(2024, 6, 16, 0, 30) << 1;
        QTest::newRow("late tomorrow") << "Asia/Shanghai"_ba << local(2024, 6, 15, 0, 10) << local(2024, 6, 16, 23, 59) << 1;
        // Berlin skips an hour on 31 March 2024, so only 47 hours pass between the two noons.
        // Dividing seconds by 86400 would give 1 instead of 2.
        QTest::newRow("clocks go forward") << "Europe/Berlin"_ba << local(2024, 3, 30, 12, 0) << local(2024, 4, 1, 12, 0) << 2;
        // Here an hour is repeated on 27 October: 25 hours 20 minutes pass, but the date moves on
        // by 2.
        QTest::newRow("clocks go back") << "Europe/Berlin"_ba << local(2024, 10, 26, 23, 50) << local(2024, 10, 28, 0, 10) << 2;
        // 2024 is a leap year, hence 366.
        QTest::newRow("a year") << "America/New_York"_ba << local(2024, 1, 1, 9, 0) << local(2025, 1, 1, 9, 0) << 366;
    }
    void daysBetween()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QDateTime, from);
        QFETCH(QDateTime, to);
        QFETCH(int, days);
        // The rows were built under another zone. Below, their date and time parts are put
        // together again, so that the same clock readings are taken in this zone.
        useTimeZone(zone.constData());
        // On a system without zone data the C library falls back to UTC, and the rows about clock
        // changes would pass without testing anything. Shanghai is left out because its offset is
        // the same on both dates.
        if (zone != "Asia/Shanghai") // the zone is in force: summer and winter differ
            QVERIFY(local(2024, 1, 15, 12, 0).offsetFromUtc() != local(2024, 7, 15, 12, 0).offsetFromUtc());
        // The table's moments are local times of that zone.
        const QDateTime f(from.date(), from.time());
        const QDateTime t(to.date(), to.time());
        // The qualifier is needed: inside the class the plain name means this test slot, which
        // hides the function. The same goes for shortestDecimal below.
        QCOMPARE(tavren::daysBetween(f, t), days);
    }

    void progress_data()
    {
        QTest::addColumn<std::optional<qint64>>("d");
        QTest::addColumn<std::optional<qint64>>("u");
        QTest::addColumn<std::optional<qint64>>("total");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("fill");
        // Download and upload are added: 1 + 0.5 = 1.5 GiB, and 1.5 / 100 fills 0.015 of the bar.
        QTest::newRow("1.5 GiB of 100 GiB") << std::optional<qint64>(kGiB) << std::optional<qint64>(kGiB / 2)
                                            << std::optional<qint64>(100 * kGiB)
                                            << u"已用 1.50 GB / 总计 100.0 GB"_s << 0.015;
        QTest::newRow("allowance 1.5 GiB") << std::optional<qint64>(0) << std::optional<qint64>(0)
                                           << std::optional<qint64>(kGiB + kGiB / 2)
                                           << u"已用 0.00 GB / 总计 1.5 GB"_s << 0.0;
        // The open cases: nothing shows NaN or null.
        QTest::newRow("counters absent") << std::optional<qint64>() << std::optional<qint64>()
                                         << std::optional<qint64>(10 * kGiB) << u"已用 0.00 GB / 总计 10.0 GB"_s << 0.0;
        // An absent counter counts as 0. With no allowance, or one of 0, there is nothing to
        // divide by and the bar stays empty, though the used amount is still shown.
        QTest::newRow("allowance absent") << std::optional<qint64>(kGiB) << std::optional<qint64>()
                                          << std::optional<qint64>() << u"已用 1.00 GB / 总计 0.0 GB"_s << 0.0;
        QTest::newRow("allowance 0") << std::optional<qint64>(kGiB) << std::optional<qint64>(0)
                                     << std::optional<qint64>(0) << u"已用 1.00 GB / 总计 0.0 GB"_s << 0.0;
        // 3 / 2 would be 1.5; the fill stops at 1.0 while the text keeps the true 3.00.
        QTest::newRow("over the allowance") << std::optional<qint64>(3 * kGiB) << std::optional<qint64>(0)
                                            << std::optional<qint64>(2 * kGiB) << u"已用 3.00 GB / 总计 2.0 GB"_s << 1.0;
    }
    void progress()
    {
        QFETCH(std::optional<qint64>, d);
        QFETCH(std::optional<qint64>, u);
        QFETCH(std::optional<qint64>, total);
        QFETCH(QString, text);
        QFETCH(double, fill);
        Subscribe subscribe;
        subscribe.d = d;
        subscribe.u = u;
        subscribe.transfer_enable = total;
        const SubscribeProgress progress = getProgress(subscribe);
        QCOMPARE(progress.text, text);
        // Comparing doubles with QCOMPARE allows a tiny relative difference, so 0.015 may differ
        // in its last bits. An expected 0.0 gets no such margin and has to match exactly.
        QCOMPARE(progress.fill, fill);
    }

    void shortestDecimal_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        // Whole numbers keep one decimal place, and other values show just the digits needed to
        // tell them apart: 9.99, not 9.9900000000000002.
        QTest::newRow("whole") << 15.0 << u"15.0"_s;
        QTest::newRow("cents") << 9.99 << u"9.99"_s;
        QTest::newRow("zero") << 0.0 << u"0.0"_s;
        QTest::newRow("tenth") << 0.1 << u"0.1"_s;
        // Large values must not turn to exponent notation or lose the ".0".
        QTest::newRow("large whole") << 123456.0 << u"123456.0"_s;
    }
    void shortestDecimal()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(tavren::shortestDecimal(value), text);
    }

    // The card as the screens call it, with the records' JSON maps.
    void cardOpenCases_data()
    {
        QTest::addColumn<QVariant>("subscribe");
        QTest::addColumn<bool>("hasPlan");
        QTest::addColumn<QString>("name");
        QTest::newRow("record absent") << QVariant() << false << QString();
        // The keys exist but hold null, which has to count as no plan, just like an absent record.
        QTest::newRow("no plan") << QVariant(QVariantMap{{u"plan_id"_s, QVariant()}, {u"plan"_s, QVariant()}}) << false << QString();
        // The plan_id alone decides whether there is a plan; a missing name yields an empty
        // string.
        QTest::newRow("plan without name") << QVariant(QVariantMap{{u"plan_id"_s, 2}, {u"plan"_s, QVariantMap{}}}) << true << QString();
        QTest::newRow("plan") << QVariant(QVariantMap{{u"plan_id"_s, 2}, {u"plan"_s, QVariantMap{{u"name"_s, u"Standard"_s}}},
                                                      {u"expired_at"_s, QVariant()}, {u"reset_day"_s, QVariant()}})
                              << true << u"Standard"_s;
    }
    void cardOpenCases()
    {
        QFETCH(QVariant, subscribe);
        QFETCH(bool, hasPlan);
        QFETCH(QString, name);
        SubscribeCards card;
        QCOMPARE(card.hasPlan(subscribe), hasPlan);
        QCOMPARE(card.planName(subscribe), name);
        const QString all = card.desc(subscribe).value(u"text"_s).toString() + card.progress(subscribe).value(u"text"_s).toString();
        QVERIFY2(!all.contains(u"NaN"_s) && !all.contains(u"null"_s) && !all.contains(u"inf"_s), qPrintable(all));
        const double fill = card.progress(subscribe).value(u"fill"_s).toDouble();
        // This also catches NaN, for which both comparisons are false.
        QVERIFY(fill >= 0 && fill <= 1);
        // The same map as QML hands it over: a JavaScript object.
        QJSEngine engine;
        // The variant now wraps a QJSValue instead of a QVariantMap, so the card has to unwrap it
        // first. The engine is declared before it and thus outlives the value that belongs to it.
        const QVariant fromQml = QVariant::fromValue(engine.toScriptValue(subscribe));
        QCOMPARE(card.hasPlan(fromQml), hasPlan);
        QCOMPARE(card.planName(fromQml), name);
    }
};

QTEST_GUILESS_MAIN(TestSubscribeCard)
#include "test_subscribe_card.moc"
