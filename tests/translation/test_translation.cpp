/*
 * Checks the translation table and the lookups built on it. The table itself is examined first:
 * its locales, key order and values. Then Translator objects with a given locale are asked for
 * single texts, covering the fallback between locales and the filling of @name style placeholders.
 * The last test goes through the process-wide locale, which the free functions and
 * TranslationBridge share, so it has to be set before those are called and is emptied again at the
 * end.
 */
#include "translation/clash_translation.h"

#include <QSet>
#include <QTest>

using namespace Qt::StringLiterals;
using tavren::ClashTranslations;
using tavren::TranslationParams;
using tavren::Translator;

// Lets a parameter set travel as a column of test data, from addColumn through to QFETCH.
Q_DECLARE_METATYPE(TranslationParams)

namespace {

// The two locale names that have a table of their own; other locales are served from one of these
// or get the key back.
const QString zhCN = u"zh_CN"_s;
const QString enUS = u"en_US"_s;

// An empty name stands for having no locale at all. QLocale built from an empty name would still
// be a locale object, so the empty case has to become nullopt before that constructor is reached.
std::optional<QLocale> localeFromName(const QString &name)
{
    if (name.isEmpty())
        return std::nullopt;
    return QLocale(name);
}

} // namespace

class TestTranslation : public QObject {
    Q_OBJECT

private slots:
    void tableShape()
    {
        const auto &table = ClashTranslations::keys();
        // The comparison is ordered, so a third locale or another order of the two fails here.
        QCOMPARE(table.keys(), QStringList({enUS, zhCN}));
        const auto &zh = table[zhCN];
        const auto &en = table[enUS];
        QCOMPARE(zh.size(), 95);
        QCOMPARE(en.size(), 49);
        // A set drops repeats, so it reaches 95 only if no Chinese key occurs twice.
        QCOMPARE(QSet<QString>(zh.keys().cbegin(), zh.keys().cend()).size(), 95);

        // English is the Chinese key list filtered, in the same relative order.
        QStringList zhFiltered;
        // Walks the Chinese keys in order and keeps those that English has too. The comparison
        // below then fails for an English key that Chinese lacks, as well as for a pair of keys
        // that stand in a different order.
        for (const QString &key : zh.keys()) {
            if (en.contains(key))
                zhFiltered.append(key);
        }
        QCOMPARE(zhFiltered, en.keys());

        QCOMPARE(zh.keys().mid(0, 6), QStringList({u"http_port"_s, u"socks_port"_s, u"allow_lan"_s, u"mode"_s,
                                                   u"log_level"_s, u"proxies"_s}));
        // With 95 keys, mid(89) is the last six, at positions 89 to 94. Adding a key anywhere
        // shifts these positions and the sizes above, so they have to be updated together.
        QCOMPARE(zh.keys().mid(89),
                 QStringList({u"Continue anyway"_s, u"OK"_s, u"Convert profile"_s, u"Converting"_s,
                              u"Payment success, please logout and login again"_s,
                              u"Network connection issue, please try again after toggling proxy"_s}));
        // The same position holds different keys in the two lists, because English leaves out some
        // of the Chinese keys that come earlier.
        QCOMPARE(zh.keys().at(30), u"set to default profile"_s);
        QCOMPARE(en.keys().at(30), u"Success"_s);
        // With 49 keys, mid(44) is the last five. "OK" and "Convert profile" are in the Chinese
        // tail but not in this one.
        QCOMPARE(en.keys().mid(44),
                 QStringList({u"Close"_s, u"Cannot use this special name"_s, u"Open config folder"_s,
                              u"Payment success, please logout and login again"_s,
                              u"Network connection issue, please try again after toggling proxy"_s}));

        for (const QString &key : zh.keys())
            QVERIFY2(!zh.value(key).isEmpty(), qPrintable(key));
    }

    void listedValues_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        // Builds the row's tag from the locale and the key, so a failing row names the entry
        // without a separate label to keep in step.
        const auto row = [](const QString &locale, const QString &key, const QString &value) {
            QTest::addRow("%s %s", qPrintable(locale), qPrintable(key)) << locale << key << value;
        };
        row(zhCN, u"No Proxies"_s, u"没有代理"_s);
        row(zhCN, u"switch to name success."_s, u"@name 设置成功"_s);
        row(zhCN, u"Is running"_s, u"TavrenPro正在运行"_s);
        row(zhCN, u"OK"_s, u"好的"_s);
        row(zhCN, u"Payment success, please logout and login again"_s,
            u"支付成功，请重新登录以使用最新的订阅"_s);
        row(zhCN, u"Network connection issue, please try again after toggling proxy"_s,
            u"网络连接问题，请尝试开/关代理后重试"_s);
        row(enUS, u"No Proxies"_s, u"No Proxies"_s);
        row(enUS, u"Settings"_s, u"Settings"_s);
        row(enUS, u"add a subcription link."_s, u"add a subcription link."_s);
    }
    void listedValues()
    {
        QFETCH(QString, locale);
        QFETCH(QString, key);
        QFETCH(QString, value);
        // Asked first, so that a key missing from the table is reported as missing and not as an
        // entry with a wrong value.
        QVERIFY(ClashTranslations::keys()[locale].contains(key));
        QCOMPARE(ClashTranslations::keys()[locale].value(key), value);
    }

    // Exactly these English values differ from their keys; every other one equals its key.
    void englishValuesThatDiffer()
    {
        // These are 20 of the 49 English entries, so the other 29 have to map to themselves. A new
        // English text that differs from its key needs a line here.
        const QMap<QString, QString> expected = {
            {u"switch to name success."_s, u"switch to @name success."_s},
            {u"Is running"_s, u"clash is now running."_s},
            {u"Payment success, please logout and login again"_s,
             u"Payment success, please logout and login again to use the latest subscription"_s},
            {u"Network connection issue, please try again after toggling proxy"_s,
             u"Network connection issue, please try again after toggling proxy on/off"_s},
            {u"http_port"_s, u"HTTP Port"_s},
            {u"socks_port"_s, u"SOCKS5 Port"_s},
            {u"allow_lan"_s, u"Allow LAN"_s},
            {u"mode"_s, u"Mode"_s},
            {u"log_level"_s, u"Log Level"_s},
            {u"proxies"_s, u"Proxies"_s},
            {u"Current using"_s, u"Current using @name"_s},
            {u"version:"_s, u"version: @version"_s},
            {u"Author:"_s, u"Author: @name"_s},
            {u"Download speed"_s, u"Download: @speed"_s},
            {u"Upload speed"_s, u"Upload: @speed"_s},
            {u"Already running."_s, u"clash is already running."_s},
            {u"clash is running or ports is in use"_s, u"Exiting."_s},
            {u"not a valid config file"_s,
             u"not a valid config file, please input a valid clash yaml link."_s},
            {u"Copy link"_s, u"Copy Subscribe Link"_s},
            {u"No Connections"_s, u"No Active Connections yet"_s},
        };
        const auto &en = ClashTranslations::keys()[enUS];
        QMap<QString, QString> differing;
        // Collects the entries whose text is not their key. Comparing the two maps fails in both
        // directions: for an unlisted difference, and for a listed one that has gone.
        for (const QString &key : en.keys()) {
            if (en.value(key) != key)
                differing.insert(key, en.value(key));
        }
        QCOMPARE(differing, expected);
    }

    void lookup_data()
    {
        QTest::addColumn<QString>("locale"); // empty: no current locale
        QTest::addColumn<QString>("key");
        QTest::addColumn<TranslationParams>("params");
        QTest::addColumn<QString>("expected");

        const TranslationParams none;
        // The parameter is called "name" and replaces "@name" in the text. The word "name" without
        // the mark, as in the key "switch to name success.", stays untouched.
        const TranslationParams hk = {{u"name"_s, u"HK-01"_s}};
        const QString noProxies = u"No Proxies"_s;
        const QString success = u"switch to name success."_s;
        const QString failed = u"switch to name failed."_s;
        const QString running = u"Is running"_s;
        const QString home = u"首页"_s;
        const QString ok = u"OK"_s;

        // Keeps the many rows below compact; the loop after them turns each one into a row of test
        // data.
        struct Case {
            const char *tag;
            QString locale;
            QString key;
            TranslationParams params;
            QString expected;
        };
        // The rows show the order of fallback. en_GB and zh_TW have no table and take the English
        // and the Chinese one by language, while fr_FR matches neither and gets the key back.
        // Parameters are filled in after the lookup, so a key without an entry is still searched
        // for placeholders. Texts written in Chinese, such as 首页, become "Home" under English
        // locales, yet they are not part of the en_US table from keys(): englishValuesThatDiffer
        // would have to list them.
        const Case cases[] = {
            {"zh_CN no proxies", zhCN, noProxies, none, u"没有代理"_s},
            {"en_US no proxies", enUS, noProxies, none, noProxies},
            {"en_GB no proxies", u"en_GB"_s, noProxies, none, noProxies},
            {"zh_TW no proxies", u"zh_TW"_s, noProxies, none, u"没有代理"_s},
            {"fr_FR no proxies", u"fr_FR"_s, noProxies, none, noProxies},
            {"zh_CN success", zhCN, success, hk, u"HK-01 设置成功"_s},
            {"en_US success", enUS, success, hk, u"switch to HK-01 success."_s},
            {"en_GB success", u"en_GB"_s, success, hk, u"switch to HK-01 success."_s},
            {"zh_TW success", u"zh_TW"_s, success, hk, u"HK-01 设置成功"_s},
            {"fr_FR success", u"fr_FR"_s, success, hk, success},
            {"zh_CN OK", zhCN, ok, none, u"好的"_s},
            {"zh_TW OK", u"zh_TW"_s, ok, none, u"好的"_s},
            {"en_US OK", enUS, ok, none, ok},
            {"en_GB OK", u"en_GB"_s, ok, none, ok},
            {"zh_CN home", zhCN, home, none, home},
            // The screens' own Chinese texts read in English on English screens only.
            {"en_US home", enUS, home, none, u"Home"_s},
            {"en_GB home", u"en_GB"_s, home, none, u"Home"_s},
            {"no locale home", {}, home, none, home},
            {"en_US sign out", enUS, u"退出登录"_s, none, u"Sign out"_s},
            {"zh_CN sign out", zhCN, u"退出登录"_s, none, u"退出登录"_s},
            {"en_US expiry sentence", enUS, u"于 @date 到期，距离到期还有 @days 天。"_s,
             {{u"date"_s, u"2030/01/02"_s}, {u"days"_s, u"3"_s}}, u"Expires on 2030/01/02, 3 days left. "_s},
            {"zh_CN expiry sentence", zhCN, u"于 @date 到期，距离到期还有 @days 天。"_s,
             {{u"date"_s, u"2030/01/02"_s}, {u"days"_s, u"3"_s}}, u"于 2030/01/02 到期，距离到期还有 3 天。"_s},
            // Toasts built in C++ go through the same table.
            {"en_US delay test starts", enUS, u"开始延迟测试..."_s, none, u"Testing delays..."_s},
            {"en_US delay test done", enUS, u"延迟测试完成"_s, none, u"Delay test done"_s},
            {"zh_CN delay test done", zhCN, u"延迟测试完成"_s, none, u"延迟测试完成"_s},
            {"en_US nodes not loaded", enUS, u"获取节点配置失败: "_s, none, u"Could not load the nodes: "_s},
            {"en_US cached nodes", enUS, u"使用缓存配置，节点可能不是最新"_s, none,
             u"Using the cached configuration: the nodes may be out of date"_s},
            {"en_US core silent", enUS, u"代理核心没有响应，配置未能切换"_s, none,
             u"The proxy core did not answer: the configuration was not switched"_s},
            {"en_US offline sign-in", enUS, u"离线登录失败: "_s, none, u"Offline sign-in failed: "_s},
            {"en_US start-up failed", enUS, u"初始化失败，请重试"_s, none, u"Start-up failed, please retry"_s},
            {"en_US account heading", enUS, u"个人中心"_s, none, u"Account"_s},
            {"en_US sign up", enUS, u"注册"_s, none, u"Sign up"_s},
            {"en_US e-mail hint", enUS, u"邮箱"_s, none, u"Email"_s},
            {"zh_CN e-mail hint", zhCN, u"邮箱"_s, none, u"邮箱"_s},
            {"zh_TW home", u"zh_TW"_s, home, none, home},
            {"fr_FR home", u"fr_FR"_s, home, none, home},
            {"zh_CN failed", zhCN, failed, hk, failed},
            {"en_US failed", enUS, failed, hk, failed},
            {"zh_CN is running", zhCN, running, none, u"TavrenPro正在运行"_s},
            {"en_US is running", enUS, running, none, u"clash is now running."_s},
            {"en_GB is running", u"en_GB"_s, running, none, u"clash is now running."_s},
            {"fr_FR is running", u"fr_FR"_s, running, none, running},
            {"no locale no proxies", {}, noProxies, none, noProxies},
            {"no locale OK", {}, ok, none, ok},
            {"no locale is running", {}, running, none, running},
            {"no locale success", {}, success, hk, success},
            {"no locale missing key replaced", {}, u"@name offline"_s, hk, u"HK-01 offline"_s},
            // Missing keys get the parameters too, every occurrence.
            {"en_US missing key replaced", enUS, u"@name, @name"_s, hk, u"HK-01, HK-01"_s},
            {"zh_CN current using", zhCN, u"Current using"_s, hk, u"当前使用 HK-01"_s},
            {"en_US speed",
             enUS,
             u"Download speed"_s,
             {{u"speed"_s, u"1.2 MB/s"_s}},
             u"Download: 1.2 MB/s"_s},
        };
        // The tags have to stay distinct, as they are what tells one row from another in the
        // output.
        for (const Case &c : cases)
            QTest::newRow(c.tag) << c.locale << c.key << c.params << c.expected;
    }
    void lookup()
    {
        QFETCH(QString, locale);
        QFETCH(QString, key);
        QFETCH(TranslationParams, params);
        QFETCH(QString, expected);

        // The locale is handed to the object directly, so these rows do not need the process-wide
        // locale to be set.
        const Translator translator(localeFromName(locale));
        QCOMPARE(translator.trParams(key, params), expected);
        // Without parameters tr() must agree with trParams(). Rows with parameters skip this,
        // because their expected text has the placeholders already filled in.
        if (params.isEmpty())
            QCOMPARE(translator.tr(key), expected);
    }

    void localeKeys_data()
    {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QString>("key");
        QTest::newRow("zh_CN") << QLocale(u"zh_CN"_s) << zhCN;
        // The key is made of language and territory; the script, traditional here, does not show
        // up in it.
        QTest::newRow("zh_TW") << QLocale(u"zh_TW"_s) << u"zh_TW"_s;
        // A language without a territory gets Qt's default one, which for Chinese is China, so it
        // lands directly on a table name.
        QTest::newRow("Chinese only") << QLocale(QLocale::Chinese) << zhCN;
        QTest::newRow("en_GB") << QLocale(QLocale::English, QLocale::UnitedKingdom) << u"en_GB"_s;
        // Qt reads the old code "iw" as Hebrew and writes it back as "he", so the key can differ
        // from the name the locale was built from.
        QTest::newRow("deprecated iw_IL") << QLocale(u"iw_IL"_s) << u"he_IL"_s;
    }
    void localeKeys()
    {
        QFETCH(QLocale, locale);
        QFETCH(QString, key);
        QCOMPARE(Translator::localeKey(locale), key);
    }

    // The root sets the process-wide locale once; plain lookups and QML see it.
    void currentLocale()
    {
        // From here on the locale is shared by the whole process. It is set before the lookups
        // below, which take no locale argument.
        tavren::setCurrentLocale(QLocale(u"zh_CN"_s));
        QCOMPARE(tavren::currentLocale(), std::optional(QLocale(u"zh_CN"_s)));
        QCOMPARE(tavren::translate(u"No Proxies"_s), u"没有代理"_s);
        QCOMPARE(tavren::translateParams(u"switch to name success."_s, {{u"name"_s, u"HK-01"_s}}),
                 u"HK-01 设置成功"_s);

        // The bridge is created while the locale is Chinese and kept through the changes below, to
        // show that its answers follow the current locale and not the one at its creation.
        const tavren::TranslationBridge bridge;
        QCOMPARE(bridge.tr(u"OK"_s), u"好的"_s);
        QCOMPARE(bridge.trParams(u"switch to name success."_s, {{u"name"_s, u"HK-01"_s}}),
                 u"HK-01 设置成功"_s);
        QString fromQml;
        // Calls by name through the meta-object, as QML does, which works only while trParams is
        // invokable with a QVariantMap. The cast is needed because invokeMethod takes a non-const
        // object. In "@a@b" the mark @a becomes "x" and @b becomes "2", so neighbouring
        // placeholders are kept apart and a number is turned into text.
        QVERIFY(QMetaObject::invokeMethod(const_cast<tavren::TranslationBridge *>(&bridge), "trParams",
                                          Q_RETURN_ARG(QString, fromQml), Q_ARG(QString, u"@a@b"_s),
                                          Q_ARG(QVariantMap, QVariantMap({{u"b"_s, 2}, {u"a"_s, u"x"_s}}))));
        QCOMPARE(fromQml, u"x2"_s);

        // The same bridge now has to answer in English.
        tavren::setCurrentLocale(QLocale(u"en_US"_s));
        QCOMPARE(bridge.tr(u"Is running"_s), u"clash is now running."_s);

        // Without a locale a lookup gives the key itself. This also leaves the process without a
        // locale, so no language stays behind when the test ends.
        tavren::setCurrentLocale(std::nullopt);
        QVERIFY(!tavren::currentLocale());
        QCOMPARE(tavren::translate(u"No Proxies"_s), u"No Proxies"_s);
        QCOMPARE(bridge.tr(u"OK"_s), u"OK"_s);
    }
};

QTEST_GUILESS_MAIN(TestTranslation)
#include "test_translation.moc"
