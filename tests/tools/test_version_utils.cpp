/*
 * Runs VersionUtils through tables of version pairs. compareVersions has to answer exactly -1, 0
 * or 1: up to three numbers are compared when both texts consist of numbers, and the whole texts
 * otherwise. needsUpdate is then expected to be true just where the installed version orders
 * before the newest one. Each _data slot fills the rows that the slot of the same name fetches,
 * one row per run.
 */
#include "tools/version_utils.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using tavren::VersionUtils;

class VersionUtilsTest : public QObject {
    Q_OBJECT

private slots:
    void compareVersions_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("expected");
        QTest::newRow("missing patch is zero") << u"1.2"_s << u"1.2.0"_s << 0;
        QTest::newRow("build suffix ignored") << u"1.2.3+7"_s << u"1.2.3+9"_s << 0;
        QTest::newRow("suffix on one side") << u"1.2.3+7"_s << u"1.2.3"_s << 0;
        QTest::newRow("fourth number ignored") << u"1.2.3.4"_s << u"1.2.3.9"_s << 0;
        // As text "1.1" would sort before "1.9"; as numbers 10 is above 9.
        QTest::newRow("numeric not textual") << u"1.10.0"_s << u"1.9.0"_s << 1;
        QTest::newRow("older") << u"1.9.0"_s << u"1.10.0"_s << -1;
        QTest::newRow("major wins") << u"2"_s << u"1.99.99"_s << 1;
        QTest::newRow("signs accepted") << u"+1.-1.0"_s << u"1.0.0"_s << -1;
        QTest::newRow("leading zeros") << u"01.002.3"_s << u"1.2.3"_s << 0;
        // Not all numbers: the whole texts are compared, "1" sorts before "r".
        QTest::newRow("text fallback") << u"1.2.0"_s << u"release-1.3"_s << -1;
        QTest::newRow("text fallback reversed") << u"release-1.3"_s << u"1.2.0"_s << 1;
        QTest::newRow("pre-release piece") << u"1.2.3-beta"_s << u"1.2.3"_s << 1;
        QTest::newRow("empty piece") << u"1..2"_s << u"1.0.2"_s << -1; // "." sorts before "0"
        QTest::newRow("fallback keeps suffix") << u"1.x+1"_s << u"1.x+2"_s << -1;
        QTest::newRow("empty text") << QString() << u"1.0.0"_s << -1;
        // Twenty nines do not fit a 64-bit integer, so this pair falls back to text, where "9"
        // sorts after "1".
        QTest::newRow("too large is text") << u"99999999999999999999.0"_s << u"1.0"_s << 1;
        // Read as numbers the pair would be equal; as text the space sorts before "1".
        QTest::newRow("space is not a number") << u" 1.2"_s << u"1.2"_s << -1;
    }
    void compareVersions()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, expected);
        QCOMPARE(VersionUtils::compareVersions(a, b), expected);
    }

    void needsUpdate_data()
    {
        QTest::addColumn<QString>("installed");
        QTest::addColumn<QString>("newest");
        QTest::addColumn<bool>("expected");
        QTest::newRow("older installed") << u"1.9.0"_s << u"1.10.0"_s << true;
        QTest::newRow("same") << u"1.2"_s << u"1.2.0"_s << false;
        QTest::newRow("newer installed") << u"1.4.3"_s << u"1.4.2"_s << false;
        // Differences that compareVersions ignores must not offer an update.
        QTest::newRow("only the fourth differs") << u"1.2.3.4"_s << u"1.2.3.9"_s << false;
        QTest::newRow("build number only") << u"1.0.0+1"_s << u"1.0.0+2"_s << false;
    }
    void needsUpdate()
    {
        QFETCH(QString, installed);
        QFETCH(QString, newest);
        QFETCH(bool, expected);
        QCOMPARE(VersionUtils::needsUpdate(installed, newest), expected);
    }
};

QTEST_GUILESS_MAIN(VersionUtilsTest)
#include "test_version_utils.moc"
