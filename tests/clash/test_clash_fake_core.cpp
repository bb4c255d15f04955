// The core service over a scriptable stand-in core: the order of the start-up calls and the
// failure paths the real core never takes.
#include "clash_fixture.h"
#include "constant/constant.h"
#include "generated_bindings/native_library.h"
#include "generated_bindings/receive_port.h"
#include "panel/log_capture.h"
#include "runtime/settings_store.h"
#include "service/subscription_cache_service.h"
#include "support/coro_test.h"

#include <QElapsedTimer>
#include <QLibrary>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace tavren;
using tavren::test::awaitTask;
using tavren::test::LogCapture;

namespace {
// Read by fake() and by options(), so the test's handle and the service name the same library
// file. The environment variable has to be set before the test starts.
QString fakeCorePath()
{
    return qEnvironmentVariable("TAVREN_FAKE_CORE");
}

// The static handle is made at the first call and kept to the end of the process. Test and service
// share the loaded library, which is why answers set through script() reach a service created
// later.
QLibrary &fake()
{
    static QLibrary library(fakeCorePath());
    return library;
}

// Sends the answers as one JSON text. The pointer belongs to a temporary string that dies at the
// end of the call, so the library may not keep it afterwards.
void script(const nlohmann::ordered_json &values)
{
    using ScriptFn = void (*)(const char *);
    auto fn = reinterpret_cast<ScriptFn>(fake().resolve("fake_core_script"));
    QVERIFY(fn);
    fn(values.dump().c_str());
}

// Splits the library's record at the semicolons. An entry is the call's name, with its argument
// after a colon where one is recorded, such as `set_ext_controller:22345`. An unresolved symbol
// gives the single entry "no fake", so a comparison fails readably instead of crashing.
QStringList calls()
{
    using CallsFn = const char *(*)();
    auto fn = reinterpret_cast<CallsFn>(fake().resolve("fake_core_calls"));
    return fn ? QString::fromUtf8(fn()).split(u';', Qt::SkipEmptyParts) : QStringList{u"no fake"_s};
}
} // namespace

// Runs ClashService over a library whose answers the test chooses: script() sets them, the service
// makes its calls, and calls() tells what was asked and in which order. Each test builds its own
// service from options(), while the cache, the settings store and the fake system proxy are shared
// by the whole run. init() therefore clears the settings, the remembered subscription address and
// the script before each test and each data row.
class ClashFakeCoreTest : public QObject {
    Q_OBJECT

private slots:
    // The settings store has to be open before the cache service is built on it. Loading the
    // library here makes a wrong path fail once, with the loader's message, instead of in each
    // test.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(fake().load(), qPrintable(fake().errorString()));
        SettingsStore::instance().open(m_dir.filePath(u"settings.json"_s));
        m_cache = std::make_unique<SubscriptionCacheService>(SettingsStore::instance());
        SystemProxy::setInstance(&m_systemProxy);
    }
    // The fake proxy was registered by address and is a member of this object, so it is
    // unregistered before the object goes.
    void cleanupTestCase() { SystemProxy::setInstance(nullptr); }
    void init()
    {
        SettingsStore::instance().clear();
        Constant::forgetSubUrl();
        script(nlohmann::ordered_json::object());
    }

    void initCallsTheCoreInOrder_data()
    {
        QTest::addColumn<int>("parseResult");
        QTest::newRow("parse ok") << 0;
        QTest::newRow("parse failed") << 1;
    }
    void initCallsTheCoreInOrder()
    {
        QFETCH(int, parseResult);
        script({{"parse_options", parseResult}});
        ClashService service(*m_cache, options());
        LogCapture logs;
        awaitTask(service.init());
        const QString dir = service.clashDirectory();
        // The whole list is compared, so an extra, missing or swapped call fails the row. Home
        // directory, configuration path and controller port are all given before `parse_options`.
        QCOMPARE(calls(), (QStringList{u"set_home_dir:"_s + dir, u"clash_init:"_s + dir,
                                       u"set_config:"_s + dir + u"/config.yaml"_s,
                                       u"set_ext_controller:22345"_s, u"parse_options"_s}));
        // A failed parse does not make init() throw: the five calls still run and only the "parse
        // ok" line is missing.
        QCOMPARE(logs.linesWith(u"parse ok"_s).size(), parseResult == 0 ? 1 : 0);
    }

    void noAddressAndNoNodesGiveFalse()
    {
        ClashService service(*m_cache, options());
        awaitTask(service.init());
        // With no subscription address, an unreadable answer from the core and nothing cached, all
        // three sources fail in one reload. Each leaves its own log line, and the result is false
        // rather than an exception.
        script({{"get_proxies", "not json"}});
        LogCapture logs;
        QVERIFY(!awaitTask(service.reloadProxies()));
        QVERIFY(!logs.linesWith(u"没有订阅链接"_s).isEmpty());
        QVERIFY(!logs.linesWith(u"FFI获取代理失败: "_s).isEmpty());
        QVERIFY(!logs.linesWith(u"缓存中没有代理信息"_s).isEmpty());
        QVERIFY(!service.hasProxies());

        // With a cached document the failing core falls back to it.
        const nlohmann::ordered_json cached = {{"proxies", {{"A", {{"type", "Http"}, {"name", "A"}}}}}};
        awaitTask(m_cache->cacheProxiesData(cached));
        QVERIFY(awaitTask(service.reloadProxies()));
        QCOMPARE(service.proxies(), cached);
        QVERIFY(!logs.linesWith(u"使用缓存的代理信息"_s).isEmpty());
    }

    void trafficIsSampledInKilobytes()
    {
        // Byte counts are divided by 1024: 2048 gives 2.0 and 5120 gives 5.0.
        script({{"get_traffic", "{\"Up\":2048,\"Down\":5120}"}});
        ClashService service(*m_cache, options());
        QSignalSpy down(&service, &ClashService::downloadSpeedChanged);
        service.startTrafficMonitoring();
        QTRY_VERIFY(down.count() >= 1);
        QCOMPARE(service.uploadSpeed(), 2.0);
        QCOMPARE(service.downloadSpeed(), 5.0);
        // A tick that fails changes nothing and the next one tries again.
        script({{"get_traffic", "oops"}});
        const int before = down.count();
        // About six ticks of the 20 ms timer pass here. An unchanged count shows that an
        // unreadable sample sends no signal, and the new value below shows that the timer kept
        // running.
        QTest::qWait(120);
        QCOMPARE(down.count(), before);
        script({{"get_traffic", "{\"Up\":0,\"Down\":1024}"}});
        QTRY_COMPARE(service.downloadSpeed(), 1.0);
    }

    void delayAnswers_data()
    {
        QTest::addColumn<QString>("answer"); // empty: the core never answers
        QTest::addColumn<int>("afterMs");
        QTest::addColumn<int>("expected");
        QTest::newRow("answer") << u"{\"delay\":42}"_s << 0 << 42;
        QTest::newRow("the core's failure") << u"{\"delay\":-1}"_s << 0 << -1;
        QTest::newRow("no answer") << QString() << 0 << -1;
        // The answer comes after 600 ms but delayAnswers sets the guard to 300 ms, so the valid 42
        // is given up and -1 returned.
        QTest::newRow("too late") << u"{\"delay\":42}"_s << 600 << -1;
        QTest::newRow("not JSON") << u"fast"_s << 0 << -1;
        QTest::newRow("no integer delay") << u"{\"delay\":\"12\"}"_s << 0 << -1;
    }
    void delayAnswers()
    {
        QFETCH(QString, answer);
        QFETCH(int, afterMs);
        QFETCH(int, expected);
        nlohmann::ordered_json values = {{"delay_after_ms", afterMs}};
        if (!answer.isEmpty())
            values["delay_answer"] = answer.toStdString();
        script(values);
        auto opts = options();
        opts.delayGuard = 300ms;
        ClashService service(*m_cache, opts);
        // Each delay test opens a port for the core's answer. The count has to come back to this
        // value whichever way the test ends, or ports would pile up.
        const int open = ReceivePort::openPorts();
        QCOMPARE(awaitTask(service.delay(u"A"_s)), expected);
        QTRY_COMPARE(ReceivePort::openPorts(), open);
        // Keeps the service alive until a late answer has been sent: in the 600 ms row the guard
        // ended the test at about 300 ms, and 350 ms more reach past 600.
        QTest::qWait(afterMs > 300 ? afterMs - 250 : 0); // a late answer finds the port closed
    }

    // The field is changed, but the configuration cannot be read back: the caller hears of it,
    // and the screens' switch reports it as not applied.
    void aFailedReReadAfterAFieldChangeIsPassedOn()
    {
        script({{"get_configs", "not json"}, {"change_config_field", 0}});
        ClashService service(*m_cache, options());
        // The core accepted the field, so the exception comes from reading the configuration back.
        // The QML variant turns the same failure into false.
        QVERIFY_THROWS_EXCEPTION(std::exception, service.changeConfigField(u"mode"_s, "global"));
        QVERIFY(!service.changeConfigFieldQml(u"mode"_s, u"global"_s));
        QVERIFY(calls().contains(u"change_config_field:{\"mode\":\"global\"}"_s));
        // A readable configuration: applied as before.
        script({{"change_config_field", 0}});
        QVERIFY(service.changeConfigField(u"mode"_s, "global"));
    }

    // A first answer that is no delay ends that test at once with -1, long before the guard.
    void aMalformedFirstDelayMessageEndsTheTest_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("not JSON") << u"fast"_s;
        QTest::newRow("no integer delay") << u"{\"delay\":\"12\"}"_s;
        QTest::newRow("an array") << u"[42]"_s;
        QTest::newRow("empty") << u""_s;
    }
    void aMalformedFirstDelayMessageEndsTheTest()
    {
        QFETCH(QString, answer);
        script({{"delay_answer", answer.toStdString()}, {"delay_after_ms", 0}});
        auto opts = options();
        opts.delayGuard = 4000ms;
        ClashService service(*m_cache, opts);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(awaitTask(service.delay(u"A"_s)), -1);
        // The limit is half the 4000 ms guard, so a -1 that came from the guard could not pass.
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    }

    // A reload that read the document before a node switch and ends after the switch's own
    // reload never puts the old node back: the read taken later wins.
    void anOlderReadEndingLaterIsDropped()
    {
        const auto document = [](const char *now) {
            return nlohmann::ordered_json{
                {"proxies",
                 {{"A", {{"type", "Http"}, {"name", "A"}}},
                  {"B", {{"type", "Http"}, {"name", "B"}}},
                  {"G", {{"type", "Selector"}, {"name", "G"}, {"now", now}, {"all", {"A", "B"}}}}}}};
        };
        // The core has to remember the switch to B: the read that follows changeProxy must answer
        // with B for the checks below to hold.
        const nlohmann::ordered_json core = {{"stateful", true},
                                             {"get_configs", "{\"mixed-port\":7896,\"mode\":\"rule\"}"},
                                             {"get_proxies", document("A").dump()}};
        script(core);
        ClashService service(*m_cache, options());
        service.getCurrentClashConfig();
        service.setProxies(document("A"));
        awaitTask(service.updateNowProxyName());
        QCOMPARE(service.nowProxyName(), u"A"_s);

        nlohmann::ordered_json slow = core;
        slow["get_proxies_slow_ms"] = 600;
        script(slow);
        // A QCoro task starts running when it is called, so this reload is already reading while
        // the test goes on. It is awaited last on purpose.
        auto older = service.reload();
        QTRY_VERIFY(calls().contains(u"get_proxies (slow)"_s)); // it holds the document with A
        QVERIFY(service.changeProxy(u"G"_s, u"B"_s));
        awaitTask(service.updateNowProxyName()); // waits for the switch's read
        QCOMPARE(service.nowProxyName(), u"B"_s);
        QCOMPARE(service.groups()->nowAt(0), u"B"_s);
        // The older reload ends here, after B is on screen, and still carries the document with A.
        // Landing it would undo the user's switch in the document, in the model and in the cache.
        awaitTask(std::move(older));
        QVERIFY(service.proxies()["proxies"]["G"]["now"] == "B");
        QCOMPARE(service.groups()->nowAt(0), u"B"_s);
        // The cache holds the switch's document too.
        const auto cached = awaitTask(m_cache->getCachedProxiesData());
        QVERIFY(cached);
        QVERIFY((*cached)["proxies"]["G"]["now"] == "B");
        awaitTask(service.updateNowProxyName());
        QCOMPARE(service.nowProxyName(), u"B"_s);
    }

    // A read still on its way at sign-out neither lands nor reaches the cache.
    void aReadOfAnEndedRunIsDropped()
    {
        const nlohmann::ordered_json first = {
            {"proxies", {{"First", {{"type", "Http"}, {"name", "First"}}}}}};
        script({{"get_proxies", first.dump()}, {"get_proxies_slow_ms", 600}});
        ClashService service(*m_cache, options());
        awaitTask(service.init());
        // Created after init(), so that only the read started below could be counted.
        QSignalSpy changes(&service, &ClashService::proxiesChanged);
        auto reading = service.getProxiesWithCache();
        QTRY_VERIFY(calls().contains(u"get_proxies (slow)"_s));
        // The run ends while the core still holds back its answer. Awaiting the read afterwards
        // matters: only once it has finished do the checks prove that its result was dropped and
        // not merely late.
        awaitTask(service.closeClashDaemon());
        awaitTask(std::move(reading));
        QCOMPARE(changes.count(), 0);
        QVERIFY(!service.hasProxies());
        QVERIFY(!awaitTask(m_cache->getCachedProxiesData()));
    }

private:
    // Returned by value, so a test can change the guard for itself alone. The 20 ms interval lets
    // tests see several traffic samples without long waits.
    ClashServiceOptions options()
    {
        auto options = test::clashOptions(m_dir.path());
        options.libraryFile = fakeCorePath();
        options.trafficInterval = 20ms;
        return options;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<SubscriptionCacheService> m_cache;
    test::FakeSystemProxy m_systemProxy;
};

QTEST_GUILESS_MAIN(ClashFakeCoreTest)
#include "test_clash_fake_core.moc"
