// The profile's text rewrites: the forced mixed port and the rule-provider conversion.
#include "service/clash_service.h"

#include <QtTest>

#include <yaml-cpp/yaml.h>

using namespace Qt::StringLiterals;
using namespace tavren;

// Checks two static text functions of ClashService, so it needs neither a service nor a running
// core. forcePort7896 edits the text in place and leaves the rest of it, comments too, as it was.
// convertConfigText has two outcomes that both return the empty text, and only the error string
// tells them apart: left empty when there is nothing to convert, filled when the conversion
// failed. The slots ending in _data supply the rows for the slot of the same name.
class ClashConfigTextTest : public QObject {
    Q_OBJECT

private slots:
    void forcePort7896_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("missing: added on top") << u"mode: rule\n"_s << u"mixed-port: 7896\nmode: rule\n"_s;
        QTest::newRow("empty text") << QString() << u"mixed-port: 7896\n"_s;
        QTest::newRow("other port") << u"a: 1\nmixed-port: 7890\nb: 2\n"_s
                                    << u"a: 1\nmixed-port: 7896\nb: 2\n"_s;
        QTest::newRow("no blank") << u"mixed-port:1234\n"_s << u"mixed-port: 7896\n"_s;
        QTest::newRow("many blanks") << u"mixed-port:   \t 1\n"_s << u"mixed-port: 7896\n"_s;
        // The blank after the colon may hold a line break, as YAML allows. Key and number come out
        // on one line, and the `mode` line after them keeps its place.
        QTest::newRow("line break before the number")
            << u"mixed-port:\n  7891\nmode: rule\n"_s << u"mixed-port: 7896\nmode: rule\n"_s;
        QTest::newRow("in a comment too")
            << u"# mixed-port: 1\nmixed-port: 2\n"_s << u"# mixed-port: 7896\nmixed-port: 7896\n"_s;
        // A key whose value is no number still counts as present. It is neither rewritten nor
        // joined by a second `mixed-port` line, which would be a duplicate key.
        QTest::newRow("key without a number stays, nothing added")
            << u"mixed-port: auto\n"_s << u"mixed-port: auto\n"_s;
        QTest::newRow("case matters") << u"Mixed-Port: 1\n"_s << u"mixed-port: 7896\nMixed-Port: 1\n"_s;
    }
    void forcePort7896()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(ClashService::forcePort7896(text), expected);
    }

    void withoutRuleProvidersNothingIsConverted()
    {
        // Both rules would be dropped by a conversion, so the empty result shows that the absent
        // `rule-providers` key alone stops it.
        const QString text = u"# keep me\nmode: rule\nrules:\n  - RULE-SET,x,DIRECT\n  - DOMAIN,,DIRECT\n"_s;
        QString error;
        QCOMPARE(ClashService::convertConfigText(text, &error), QString());
        QVERIFY(error.isEmpty());
    }

    void ruleSetAndEmptyFieldRulesAreDropped()
    {
        // Three of the six rules go: the RULE-SET one, `DOMAIN,,DIRECT` for its empty middle
        // field, and `DOMAIN,a.test,DIRECT,` because the last comma opens an empty fourth field.
        const QString text =
            QStringLiteral("# a comment\n"
                           "mixed-port: 7890\n"
                           "rule-providers:\n"
                           "  ads: {type: http, behavior: domain, url: \"http://127.0.0.1/ads.yaml\"}\n"
                           "proxies: []\n"
                           "rules:\n"
                           "  - DOMAIN-SUFFIX,example.com,Proxy\n"
                           "  - RULE-SET,ads,REJECT\n"
                           "  - DOMAIN,,DIRECT\n"
                           "  - DOMAIN,a.test,DIRECT,\n"
                           "  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve\n"
                           "  - MATCH,Proxy\n");
        QString error;
        const QString converted = ClashService::convertConfigText(text, &error);
        QVERIFY2(!converted.isEmpty(), qPrintable(error));
        QVERIFY(!converted.contains(u"# a comment"_s));
        const YAML::Node root = YAML::Load(converted.toStdString());
        std::vector<std::string> keys;
        // yaml-cpp walks a map in the order of the text, so this list checks the order of the
        // top-level keys as well as their presence.
        for (const auto &entry : root)
            keys.push_back(entry.first.as<std::string>());
        QCOMPARE(keys, (std::vector<std::string>{"mixed-port", "rule-providers", "proxies", "rules"}));
        QCOMPARE(root["rules"].as<std::vector<std::string>>(),
                 (std::vector<std::string>{"DOMAIN-SUFFIX,example.com,Proxy",
                                           "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "MATCH,Proxy"}));
        QVERIFY(root["rule-providers"]["ads"]);
    }

    // Each row fails at another step: parsing, the type of the top level, the type of `rules`, the
    // type of one rule, and the field count of a RULE-SET. The last three carry an empty
    // `rule-providers` map, since without that key the conversion would not start.
    void failuresGiveTheEmptyText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("not YAML") << u"rule-providers: [\n"_s;
        QTest::newRow("top level a list") << u"- a\n- b\n"_s;
        QTest::newRow("no rules list") << u"rule-providers: {}\nrules: 3\n"_s;
        QTest::newRow("rule that is not text") << u"rule-providers: {}\nrules:\n  - [a, b]\n"_s;
        QTest::newRow("short RULE-SET") << u"rule-providers: {}\nrules:\n  - RULE-SET,ads\n"_s;
    }
    void failuresGiveTheEmptyText()
    {
        QFETCH(QString, text);
        QString error;
        QCOMPARE(ClashService::convertConfigText(text, &error), QString());
        QVERIFY(!error.isEmpty());
    }
};

QTEST_GUILESS_MAIN(ClashConfigTextTest)
#include "test_clash_config_text.moc"
