// The core's configuration exports: validation, the general configuration and its changes, the
// proxies document and node selection.
#include "support/core_test_support.h"
#include "support/sample_configs.h"

#include <QProcess>
#include <QTest>

#include <nlohmann/json.hpp>

#include <dlfcn.h>

using namespace coretest;
using json = nlohmann::ordered_json;

namespace {

// QCOMPARE wants the same type on both sides and prints both values when they differ, so
// std::string results are turned into QString before they are compared with a QStringLiteral.
QString q(const std::string &s)
{
    return QString::fromStdString(s);
}

// Swaps only the first occurrence of the fragment. When the fragment is absent the text comes back
// unchanged, so each fragment passed in has to match the sample configuration character for
// character, spacing included.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    const auto at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

// Drives the core through its C exports from one test object. initTestCase initialises the core
// once, and its state then lives on from one test to the next, so a test that depends on the
// running configuration loads its own first. Configurations travel as files in the temporary home,
// and results come back as JSON text that is parsed and compared. Qt Test runs the private slots
// in declaration order, and calls a slot ending in _data first to supply the rows for its
// namesake.
class CoreConfigTest : public QObject {
    Q_OBJECT

private:
    CoreApi &core() { return CoreApi::get(); }
    // The counter gives each call a new file name, c0.yaml, c1.yaml and so on, so a later
    // configuration never overwrites one written earlier. The returned path is what load and
    // validate take.
    std::string write(const std::string &text)
    {
        return m_home.write("c" + std::to_string(m_files++) + ".yaml", text);
    }
    // Asks the core again on every call, so the result shows the state at that moment. Text that
    // is not JSON makes parse throw.
    json configs() { return json::parse(core().configs()); }
    // Each group's member in use: what a switch changes. The delay histories move on their own
    // meanwhile, as the automatic groups' first tests land.
    static QString selections(const json &proxies)
    {
        // Starting from an object makes a document without groups dump as {} instead of null.
        // Members keep their insertion order, so two dumps are equal only if the groups also come
        // in the same order.
        json nows = json::object();
        for (const auto &[name, entry] : proxies.items()) {
            // Plain nodes carry no current member and are passed over.
            if (entry.contains("now"))
                nows[name] = entry["now"];
        }
        return QString::fromStdString(nows.dump());
    }
    // The element belongs to a temporary document, but returning by value copies it before that
    // document is destroyed.
    json proxies() { return json::parse(core().proxies())["proxies"]; }

    // Serves both as the core's home directory and as the place for the test configurations, so it
    // has to last as long as the test object.
    TempDir m_home;
    int m_files = 0;

private slots:
    // A failure here keeps the other tests from running. The handle is checked before the first
    // export is called, so a library that did not load is reported with its error text.
    void initTestCase()
    {
        QVERIFY2(core().handle, core().error.c_str());
        QCOMPARE(core().clash_init(const_cast<char *>(m_home.path().c_str())), 0LL);
    }

    // Checks visibility twice: a mangled C++ name must not resolve through dlsym, and the
    // library's dynamic symbol table must hold exactly the listed names. The first check still
    // counts on machines without nm.
    void onlyTheExportsAreVisible()
    {
        QVERIFY(!dlsym(core().handle, "_ZN5clash6Engine8instanceEv"));
        QProcess nm;
        // -D reads the dynamic symbol table and --defined-only leaves out the symbols the library
        // merely imports.
        nm.start(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"),
                                        QString::fromStdString(CoreApi::libraryPath())});
        // waitForFinished also returns false when the program could not be started, so a missing
        // nm skips the test.
        if (!nm.waitForFinished(10000) || nm.exitCode() != 0)
            QSKIP("nm is not available");
        // Each output line ends with the symbol name, after its address and type, so the last
        // space-separated field is taken.
        QStringList names;
        for (const auto &line :
             QString::fromUtf8(nm.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            names << line.section(QLatin1Char(' '), -1);
        names.sort();
        // This list has to stay sorted, because the names found are sorted before the two are
        // compared in order. A new export belongs at its alphabetical place here.
        QStringList expected = {
            "async_test_delay", "change_config_field", "change_proxy", "clash_init",
            "get_configs",      "get_proxies",         "get_traffic",  "init_native_api_bridge",
            "is_config_valid",  "parse_options",       "set_config",   "set_ext_controller",
            "set_home_dir"};
        QCOMPARE(names, expected);
    }

    // Most rejected rows built on the full sample change one fragment of it, so the rejection can
    // be put down to that one change.
    void isConfigValid_data()
    {
        // The column type must be the very type that QFETCH names in the test, here QByteArray and
        // bool.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("valid");
        const std::string full = kFull;
        auto row = [](const char *name, const std::string &text, bool valid) {
            QTest::newRow(name) << QByteArray::fromStdString(text) << valid;
        };
        // The baseline for the rows built with replaced: if the unchanged sample were refused,
        // their refusals would prove nothing.
        row("full configuration", full, true);
        row("empty file", "", true);
        row("only a comment", "# nothing here\n", true);
        // The anchored map is closed before the alias refers to it, so this reuse is finite,
        // unlike the cycles further down.
        row("anchor used after it ends",
            "x: &p {name: a, type: http, server: 127.0.0.1, port: 1}\nproxies: [*p]\n", true);
        row("node with TLS listed",
            "proxies: [{name: t, type: http, server: 127.0.0.1, port: 1, tls: true}]\n", true);
        row("unknown group member", replaced(full, "[shadow, DIRECT]", "[shadow, ghost]"), false);
        row("rule to a missing target", replaced(full, "MATCH,Proxy", "MATCH,Nowhere"), false);
        row("not YAML", "mixed-port: [7890\nproxies: {\n", false);
        row("a list, not a map", "- a\n- b\n", false);
        row("a scalar document", "just some text\n", false);
        // The brackets balance, 100000 opening and 100000 closing, so only the depth is at fault.
        // The refusal has to be an ordinary return value, since a stack overflow would end the
        // whole test run.
        row("deep nesting", "a: " + std::string(100000, '[') + std::string(100000, ']') + "\n", false);
        // The list contains an alias to itself, so expanding it would never finish. The next row
        // does the same through a map value.
        row("alias cycle", "a: &x [1, *x]\n", false);
        row("alias inside its own map", "a: &m {b: *m}\n", false);
        // Each level lists the level before it ten times. a0 holds 10 scalars, a1 stands for 100,
        // and a9 for 10 to the power of 10, all from a text of under a kilobyte.
        std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
        for (int i = 1; i < 10; ++i) {
            const std::string prev = "*a" + std::to_string(i - 1);
            bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev + ", " + prev + ", " +
                    prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev +
                    ", " + prev + "]\n";
        }
        row("alias expansion bomb", bomb, false);
        // 50u << 20 is 52,428,800 characters in a single value. The YAML is well formed, so size
        // is the only ground for refusal.
        row("50 MB scalar", "a: " + std::string(50u << 20, 'x') + "\n", false);
        row("duplicate proxy name", replaced(full, "name: sock,", "name: web,"), false);
        row("group contains itself", replaced(full, "[sock, web], url", "[sock, Proxy], url"), false);
        row("unknown rule type", replaced(full, "DST-PORT,22,REJECT", "TELEPATHY,22,REJECT"), false);
        // An IPv4 prefix has at most 32 bits, so /33 is one too many.
        row("bad network", replaced(full, "10.0.0.0/8", "10.0.0.0/33"), false);
        row("unknown proxy type", replaced(full, "type: vmess", "type: teleport"), false);
        row("proxy without server", "proxies: [{name: a, type: http, port: 1}]\n", false);
        // 70000 lies above 65535, the highest TCP port.
        row("port out of range", replaced(full, "port: 3128", "port: 70000"), false);
        row("unknown mode", replaced(full, "mode: rule", "mode: turbo"), false);
        // Either port would do alone; the conflict shows only when the two settings are compared.
        row("two listeners on one port", "port: 7000\nmixed-port: 7000\n", false);
        row("group without members", "proxy-groups: [{name: G, type: select, proxies: []}]\n", false);
    }

    void isConfigValid()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, valid);
        QCOMPARE(core().validate(write(content.toStdString())), valid);
    }

    // A missing file, a directory and an empty path must each give a plain refusal. The valid file
    // at the end shows that validation still works after them.
    void isConfigValidOnPaths()
    {
        QVERIFY(!core().validate(m_home.path() + "/none.yaml"));
        QVERIFY(!core().validate(m_home.path()));
        QVERIFY(!core().validate(""));
        QVERIFY(core().validate(write(kFull)));
    }

    // The validated file is itself valid and differs from the loaded one only in its mode, so a
    // core that applied it would report global instead of rule.
    void validatingDoesNotApply()
    {
        QVERIFY(core().load(write(kFull)));
        QVERIFY(core().validate(write(replaced(kFull, "mode: rule", "mode: global"))));
        QCOMPARE(q(configs()["mode"].get<std::string>()), QStringLiteral("rule"));
    }

    void getConfigs()
    {
        // Loading opens real listeners, so the ports are picked at run time instead of being fixed
        // in the text.
        const int http = freePort();
        const int socks = freePort();
        const int mixed = freePort();
        QVERIFY(core().load(write("port: " + std::to_string(http) + "\nsocks-port: " + std::to_string(socks) +
                                  "\nmixed-port: " + std::to_string(mixed) +
                                  "\nallow-lan: false\nbind-address: '*'\nmode: global\nlog-level: warning\n"
                                  "ipv6: true\nauthentication: ['alice:secret-word']\n")));
        // The raw text is kept beside the parsed document for the password search below, which
        // covers every field at once.
        const std::string text = core().configs();
        const json c = json::parse(text);
        QStringList keys;
        for (const auto &item : c.items())
            keys << q(item.key());
        // The order counts too: ordered_json keeps the keys as the core wrote them, where the
        // default json type would sort them. redir-port and tproxy-port are reported although the
        // configuration does not set them.
        const QStringList expected = {"port",       "socks-port",     "redir-port", "tproxy-port",
                                      "mixed-port", "authentication", "allow-lan",  "bind-address",
                                      "mode",       "log-level",      "ipv6"};
        QCOMPARE(keys, expected);
        QCOMPARE(c["port"].get<int>(), http);
        QCOMPARE(c["socks-port"].get<int>(), socks);
        QCOMPARE(c["mixed-port"].get<int>(), mixed);
        QCOMPARE(c["allow-lan"].get<bool>(), false);
        QCOMPARE(q(c["mode"].get<std::string>()), QStringLiteral("global"));
        QCOMPARE(q(c["log-level"].get<std::string>()), QStringLiteral("warning"));
        QCOMPARE(c["ipv6"].get<bool>(), true);
        // The entry alice:secret-word is reported by its user name alone.
        QCOMPARE(q(c["authentication"].dump()), QStringLiteral(R"(["alice"])"));
        QVERIFY2(text.find("secret-word") == std::string::npos, "a password leaked into get_configs");
        // The listeners it reports are really there.
        for (int port : {http, socks, mixed}) {
            Socket s;
            QVERIFY(s.connect(port));
        }
    }

    // Each row gives a request, whether it must succeed, and one key to read back. %FREE% and
    // %BUSY% stand for port numbers known only when the row runs. For a refused request the last
    // column holds the value the loaded sample had before.
    void changeConfigField_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<bool>("applied");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("after"); // JSON text of the key's value afterwards
        QTest::newRow("mode global") << R"({"mode":"global"})" << true << "mode"
                                     << R"("global")";
        // The mode is matched without regard to case and reported in lower case.
        QTest::newRow("mode in capitals") << R"({"mode":"Direct"})" << true << "mode"
                                          << R"("direct")";
        QTest::newRow("unknown mode") << R"({"mode":"turbo"})" << false << "mode"
                                      << R"("rule")";
        QTest::newRow("log level") << R"({"log-level":"debug"})" << true << "log-level"
                                   << R"("debug")";
        QTest::newRow("unknown log level") << R"({"log-level":"loud"})" << false << "log-level"
                                           << R"("warning")";
        QTest::newRow("allow-lan") << R"({"allow-lan":true})" << true << "allow-lan"
                                   << "true";
        // Text is not converted to a boolean, so the value stays false.
        QTest::newRow("allow-lan as text") << R"({"allow-lan":"yes"})" << false << "allow-lan"
                                           << "false";
        QTest::newRow("mixed port") << R"({"mixed-port":%FREE%})" << true << "mixed-port"
                                    << "%FREE%";
        QTest::newRow("http port") << R"({"port":%FREE%})" << true << "port"
                                   << "%FREE%";
        QTest::newRow("socks port") << R"({"socks-port":%FREE%})" << true << "socks-port"
                                    << "%FREE%";
        // The port is held by the test itself, so the listener cannot open and the setting stays
        // at 0.
        QTest::newRow("port in use") << R"({"mixed-port":%BUSY%})" << false << "mixed-port"
                                     << "0";
        QTest::newRow("port out of range") << R"({"mixed-port":70000})" << false << "mixed-port"
                                           << "0";
        QTest::newRow("port as text") << R"({"mixed-port":"7896"})" << false << "mixed-port"
                                      << "0";
        QTest::newRow("fixed field") << R"({"ipv6":true})" << false << "ipv6"
                                     << "false";
        // An unknown field has no value to read back, so the mode is read to show that nothing
        // else moved.
        QTest::newRow("unknown field") << R"({"speed":"fast"})" << false << "mode"
                                       << R"("rule")";
        // The mode change would succeed alone, as in the first row. The unknown field beside it
        // sinks the whole request, and the mode stays at rule.
        QTest::newRow("all or nothing") << R"({"mode":"global","speed":1})" << false << "mode"
                                        << R"("rule")";
        QTest::newRow("same port twice") << R"({"port":%FREE%,"mixed-port":%FREE%})" << false << "port"
                                         << "0";
        QTest::newRow("not JSON") << "mode=global" << false << "mode"
                                  << R"("rule")";
        // A request that changes nothing counts as a failure, not as a success without effect.
        QTest::newRow("empty object") << "{}" << false << "mode"
                                      << R"("rule")";
        QTest::newRow("an array") << R"([{"mode":"global"}])" << false << "mode"
                                  << R"("rule")";
    }

    void changeConfigField()
    {
        QFETCH(QString, request);
        QFETCH(bool, applied);
        QFETCH(QString, key);
        QFETCH(QString, after);
        // Loading the sample again undoes the settings changed by the row before, which the
        // expected values of refused requests depend on.
        QVERIFY(core().load(write(kFull)));
        // Holds its port until the function ends. It comes before freePort, so the free port
        // cannot turn out to be the busy one.
        PortBlocker busy;
        const QString free = QString::number(freePort());
        request.replace(QStringLiteral("%FREE%"), free)
            .replace(QStringLiteral("%BUSY%"), QString::number(busy.port()));
        // The same number goes into the request and the expectation, so a row can ask for a port
        // and then find it reported.
        after.replace(QStringLiteral("%FREE%"), free);
        QCOMPARE(core().changeField(request.toStdString()) == 0, applied);
        // dump gives JSON text, so a string is compared with its quotes, as "global", and a number
        // or boolean without them.
        QCOMPARE(q(configs()[key.toStdString()].dump()), after);
        // A reported number alone would not prove a listener, so a changed port is also connected
        // to.
        if (applied && key.endsWith(QStringLiteral("port"))) {
            Socket s;
            QVERIFY2(s.connect(free.toInt()), "the new port does not listen");
        }
    }

    // Expects the selections of a fresh start, so it has to stay ahead of changeProxy: a choice
    // made there can outlive a reload.
    void getProxies()
    {
        QVERIFY(core().load(write(kFull)));
        const std::string text = core().proxies();
        const json p = json::parse(text)["proxies"];
        const std::vector<std::pair<std::string, std::string>> types = {
            {"DIRECT", "Direct"},      {"REJECT", "Reject"},   {"web", "Http"},       {"sock", "Socks5"},
            {"shadow", "Shadowsocks"}, {"vm", "Vmess"},        {"Proxy", "Selector"}, {"Auto", "URLTest"},
            {"Fall", "Fallback"},      {"GLOBAL", "Selector"},
        };
        // Equal sizes, together with the check below that each listed name is present, mean the
        // document holds these ten entries and no others.
        QCOMPARE(p.size(), types.size());
        for (const auto &[name, type] : types) {
            QVERIFY2(p.contains(name), name.c_str());
            QCOMPARE(q(p[name]["name"].get<std::string>()), q(name));
            QCOMPARE(q(p[name]["type"].get<std::string>()), q(type));
            QVERIFY(p[name]["history"].is_array());
        }
        QCOMPARE(q(p["Proxy"]["now"].get<std::string>()), QStringLiteral("web"));
        QCOMPARE(q(p["Proxy"]["all"].dump()), QStringLiteral(R"(["web","sock","shadow","Auto"])"));
        QCOMPARE(q(p["Auto"]["now"].get<std::string>()), QStringLiteral("sock"));
        QCOMPARE(q(p["Fall"]["now"].get<std::string>()), QStringLiteral("shadow"));
        // GLOBAL offers everything except itself: the two built-in targets, then the nodes, then
        // the groups.
        QCOMPARE(q(p["GLOBAL"]["all"].dump()),
                 QStringLiteral(R"(["DIRECT","REJECT","web","sock","shadow","vm","Proxy","Auto","Fall"])"));
        // GLOBAL starts at Proxy, which is not its first member.
        QCOMPARE(q(p["GLOBAL"]["now"].get<std::string>()), QStringLiteral("Proxy"));
        QVERIFY2(text.find("hidden-pass") == std::string::npos, "a node password leaked into get_proxies");
    }

    void changeProxy_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("proxy");
        QTest::addColumn<bool>("switched");
        QTest::newRow("node of a selector") << "Proxy"
                                            << "sock" << true;
        QTest::newRow("group of a selector") << "Proxy"
                                             << "Auto" << true;
        QTest::newRow("GLOBAL to a node") << "GLOBAL"
                                          << "vm" << true;
        QTest::newRow("GLOBAL to DIRECT") << "GLOBAL"
                                          << "DIRECT" << true;
        // vm is a real node, but Proxy lists only web, sock, shadow and Auto.
        QTest::newRow("not a member") << "Proxy"
                                      << "vm" << false;
        // Auto is a URLTest group, which picks its own member, so a manual choice is refused.
        QTest::newRow("not a selector") << "Auto"
                                        << "web" << false;
        QTest::newRow("a node, not a group") << "web"
                                             << "sock" << false;
        QTest::newRow("unknown group") << "Ghost"
                                       << "web" << false;
        QTest::newRow("empty name") << "Proxy"
                                    << "" << false;
    }

    void changeProxy()
    {
        QFETCH(QString, group);
        QFETCH(QString, proxy);
        QFETCH(bool, switched);
        QVERIFY(core().load(write(kFull)));
        // Taken after the load, because a reload can keep a choice made by an earlier row. A
        // refused switch is therefore compared with this snapshot and not with fixed names.
        const json before = proxies();
        QCOMPARE(core().select(group.toStdString(), proxy.toStdString()) == 0, switched);
        const json after = proxies();
        if (switched)
            QCOMPARE(q(after[group.toStdString()]["now"].get<std::string>()), proxy);
        else
            QCOMPARE(selections(after), selections(before));
    }

    // Proxy is moved off its first member, since a selection still at web could not be told from
    // one that was reset.
    void selectionsSurviveReload()
    {
        const std::string file = write(kFull);
        QVERIFY(core().load(file));
        QCOMPARE(core().select("Proxy", "sock"), 0L);
        QVERIFY(core().load(file));
        QCOMPARE(q(proxies()["Proxy"]["now"].get<std::string>()), QStringLiteral("sock"));
        // Once the member is gone, the group starts over at its first member.
        QVERIFY(core().load(write(replaced(kFull, "[web, sock, shadow, Auto]", "[web, shadow, Auto]"))));
        QCOMPARE(q(proxies()["Proxy"]["now"].get<std::string>()), QStringLiteral("web"));
    }

    // Calls the exports directly, because the lifetime of the returned pointer is what matters.
    // The copy preserves the text as first returned, and after fifteen further calls the old
    // pointer must still read the same.
    void returnedStringsStayValid()
    {
        const char *first = core().get_configs();
        const std::string copy = first;
        for (int i = 0; i < 15; ++i)
            core().get_traffic();
        QCOMPARE(q(first), q(copy));
    }
};

// Sets up a QCoreApplication without any GUI, which is enough for QProcess. The moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(CoreConfigTest)
#include "test_core_config.moc"
