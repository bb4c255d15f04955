// The proxy core service against the real stand-in core: start, profiles, groups and delay
// tests, state reading, the daemon and traffic through the mixed port.
#include "clash_fixture.h"
#include "constant/constant.h"
#include "demo_nodes.h"
#include "generated_bindings/native_library.h"
#include "generated_bindings/receive_port.h"
#include "panel/log_capture.h"
#include "runtime/http_client.h"
#include "runtime/settings_store.h"
#include "service/clash/local_core_access.h"
#include "service/subscription_cache_service.h"
#include "support/coro_test.h"
#include "support/test_http_server.h"
#include "translation/clash_translation.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThreadPool>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

#include <sys/stat.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace tavren;
using tavren::test::awaitTask;
using tavren::test::LogCapture;
using tavren::test::Reply;

namespace {
// A missing or unreadable file gives the same empty array as an empty one, so a test that needs
// the file to exist has to check that separately.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces the content but keeps the permissions of a file that already exists. The file closes on
// return, so the bytes are written out before the service or the core reads them.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Reads from the Qt resources built into the program, the place where the shipped configuration
// and database are kept.
QByteArray asset(const QString &name)
{
    return readFile(u":/assets/tp/clash/"_s + name);
}

// The groups differ where the tests look. The global group stands on B and Proxy on A, so the
// current node tells which group was picked. Auto is a URLTest group and must not be listed among
// the selectors. `globalName` lets a test change the spelling of the global group, and the ordered
// JSON type keeps the groups in this order.
nlohmann::ordered_json groupTable(const QString &globalName = u"GLOBAL"_s)
{
    return {
        {"proxies",
         {{globalName.toStdString(),
           {{"type", "Selector"}, {"name", globalName.toStdString()}, {"now", "B"}, {"all", {"A", "B"}}}},
          {"Proxy", {{"type", "Selector"}, {"name", "Proxy"}, {"now", "A"}, {"all", {"A", "B", "DIRECT"}}}},
          {"Auto", {{"type", "URLTest"}, {"name", "Auto"}, {"now", "A"}, {"all", {"A"}}}},
          {"A", {{"type", "Http"}, {"name", "A"}}},
          {"B", {{"type", "Socks5"}, {"name", "B"}}},
          {"DIRECT", {{"type", "Direct"}, {"name", "DIRECT"}}}}}};
}

// The mask drops the file type and keeps the permission bits, so the result compares directly with
// octal values such as 0600. A path that cannot be read gives -1, which equals no mode.
int modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// The local addresses (as /proc writes them) of the sockets listening on `port`.
QStringList listenersOn(int port)
{
    QStringList found;
    // The kernel's tables write ports as four upper-case hex digits: 7896 becomes 1ED8.
    const QString hexPort = u"%1"_s.arg(port, 4, 16, QLatin1Char('0')).toUpper();
    for (const QString &table : {u"/proc/net/tcp"_s, u"/proc/net/tcp6"_s}) {
        const QList<QByteArray> lines = readFile(table).split('\n');
        for (const QByteArray &line : lines) {
            // The columns are padded with blanks, and simplified() shrinks them so that the field
            // positions hold: 1 is the local address with its port, 3 the socket state, where 0A
            // means listening. The header line drops out because its fields do not match.
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 3 && fields.at(3) == "0A" && fields.at(1).endsWith(":" + hexPort.toLatin1()))
                found.append(QString::fromLatin1(fields.at(1).left(fields.at(1).lastIndexOf(':'))));
        }
    }
    return found;
}

// Status of one GET to the control interface with the given Authorization (none when empty).
int controlStatus(int port, const QByteArray &authorization)
{
    QNetworkAccessManager manager;
    // Goes straight to the loopback port even when the machine has a proxy configured.
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(u"http://127.0.0.1:%1/configs"_s.arg(port)));
    if (!authorization.isEmpty())
        request.setRawHeader("Authorization", authorization);
    QNetworkReply *reply = manager.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // The wait runs the event loop that the request needs. After ten seconds the result is -1, no
    // HTTP status, and the reply goes with its parent, the manager.
    if (!finished.wait(10000))
        return -1;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
}

// The least configuration that the service needs for choosing selectors and setting the system
// proxy, so those tests can run without starting a core.
ClashConfigEntity withMode(const QString &mode)
{
    ClashConfigEntity entity;
    entity.mode = mode;
    entity.mixedPort = 7896;
    return entity;
}
} // namespace

// Drives ClashService over the real native core, with local demo nodes, a local subscription
// server and a fake system proxy. These helpers live for the whole run, while each test and data
// row gets a fresh support directory and cleared settings from init(). A test that needs nodes
// sets `m_subscribed`, after which the service finds an address and fetches the subscription. The
// core belongs to the process and not to one service, so clashFFI() in a test reaches the core
// that the service has started.
class ClashServiceTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        SettingsStore::instance().open(m_dir.filePath(u"settings.json"_s));
        m_cache = std::make_unique<SubscriptionCacheService>(SettingsStore::instance());
        SystemProxy::setInstance(&m_systemProxy);
        // Zero ports leave the choice to the system, so tests have to ask m_nodes.ports() for the
        // real numbers.
        QVERIFY2(m_nodes.start(DemoNodesPorts{0, 0, 0, 0, 0}), m_nodes.lastError().c_str());
        m_subscription.route(u"/sub"_s, Reply::text(200, subscriptionYaml()));
        // The source is asked each time an address is needed, so a test can subscribe halfway by
        // setting the flag. No record means that there is no subscription. The lambda uses this
        // object and has to be removed under the same key in cleanupTestCase.
        Constant::setSubscribeSource(this, [this]() -> std::optional<Subscribe> {
            if (!m_subscribed)
                return std::nullopt;
            Subscribe record;
            record.subscribe_url = m_subscription.url(u"/sub?token=t1"_s).toString();
            return record;
        });
    }
    // Both registrations point into this object, so they are taken back before it is destroyed.
    void cleanupTestCase()
    {
        Constant::clearSubscribeSource(this);
        SystemProxy::setInstance(nullptr);
    }
    // Replacing `m_support` deletes the previous test's directory with its lock and profiles. The
    // fake proxy is reset by assignment, not made anew, because its address stays registered for
    // the whole run.
    void init()
    {
        m_support = std::make_unique<QTemporaryDir>();
        m_subscribed = false;
        Constant::forgetSubUrl();
        m_systemProxy = {};
        SettingsStore::instance().clear();
    }

    void initPreparesTheDirectoryAndStartsTheCore()
    {
        const QString clashDir = m_support->filePath(u"clash"_s);
        QVERIFY(QDir().mkpath(clashDir));
        // Marks both files with content that the assets do not have. The database must survive the
        // start, while the configuration must be replaced.
        writeFile(clashDir + u"/Country.mmdb"_s, "an older database");
        writeFile(clashDir + u"/config.yaml"_s, "mode: global\n");
        LogCapture logs;
        ClashService service(*m_cache, test::clashOptions(m_support->path()));
        ClashService *started = awaitTask(service.init());
        QCOMPARE(started, &service);
        QCOMPARE(service.clashDirectory(), clashDir);
        QCOMPARE(readFile(clashDir + u"/Country.mmdb"_s), QByteArray("an older database"));
        // The file on disk is not the bare asset: it has gone through restrictToLocalUse with this
        // run's control secret, so the expected text has to take the same way.
        QCOMPARE(readFile(clashDir + u"/config.yaml"_s),
                 restrictToLocalUse(QString::fromUtf8(asset(u"config.yaml"_s)), controlSecret()).toUtf8());
        // Without this, an asset that failed to load would read as empty and the comparison at the
        // end could pass against a missing file.
        QVERIFY(!asset(u"Country.mmdb"_s).isEmpty());
        QVERIFY(QFile::exists(clashDir + u"/clash.lock"_s));
        QVERIFY(service.holdsLock());
        QVERIFY(!logs.linesWith(u"parse ok"_s).isEmpty());
        QCOMPARE(SettingsStore::instance().getInt(u"mixed-port"_s), 7896);
        // The core runs the asset's configuration and answers on its control interface.
        service.getCurrentClashConfig();
        QCOMPARE(service.configEntity()->mixedPort, 7896);
        QCOMPARE(service.mode(), u"rule"_s);

        // A fresh directory gets the shipped database.
        QTemporaryDir other;
        ClashService second(*m_cache, test::clashOptions(other.path()));
        awaitTask(second.init());
        QCOMPARE(readFile(other.filePath(u"clash/Country.mmdb"_s)), asset(u"Country.mmdb"_s));
    }

    void aSecondInstanceLogsTheLockErrorAndGoesOn()
    {
        ClashService first(*m_cache, test::clashOptions(m_support->path()));
        awaitTask(first.init());
        LogCapture logs;
        // Both services use one directory and so compete for one lock file. Losing the lock is
        // logged but does not stop the start: init() still returns the service and the core still
        // parses.
        ClashService second(*m_cache, test::clashOptions(m_support->path()));
        QCOMPARE(awaitTask(second.init()), &second);
        QVERIFY(!second.holdsLock());
        QVERIFY(first.holdsLock());
        QVERIFY(!logs.linesWith(u"acquire lock error"_s).isEmpty());
        QVERIFY(!logs.linesWith(u"parse ok"_s).isEmpty()); // the core calls ran
        // A repeated init on the same service takes the lock through a new handle.
        awaitTask(first.closeClashDaemon());
        QVERIFY(!first.holdsLock());
        awaitTask(second.init());
        QVERIFY(second.holdsLock());
    }

    void firstStartWithoutACache()
    {
        ClashService service(*m_cache, test::clashOptions(m_support->path()));
        awaitTask(service.init());
        LogCapture logs;
        awaitTask(service.loadProxiesFromCacheFirst());
        // Configuration and node list are looked up separately in the cache, and each miss has its
        // own log line. Neither counts as a failure, and the start-up configuration stays on disk
        // as init() wrote it.
        QVERIFY(!logs.linesWith(u"没有缓存的配置文件，使用默认配置"_s).isEmpty());
        QVERIFY(!logs.linesWith(u"没有缓存的代理信息，等待网络获取"_s).isEmpty());
        QVERIFY(!service.hasProxies());
        QCOMPARE(readFile(m_support->filePath(u"clash/config.yaml"_s)),
                 restrictToLocalUse(QString::fromUtf8(asset(u"config.yaml"_s)), controlSecret()).toUtf8());
        // The refresh brings the nodes.
        m_subscribed = true;
        // The address is looked up during the call, so turning the flag on after the start is
        // enough.
        QVERIFY(awaitTask(service.reloadProxies()));
        QVERIFY(service.hasProxies());
    }

    void cachedSubscriptionsAtStart_data()
    {
        QTest::addColumn<QByteArray>("cached");
        QTest::addColumn<QString>("expectedLog");
        QTest::newRow("another port")
            << QByteArray("mixed-port: 7890\nmode: rule\nrules:\n  - MATCH,DIRECT\n")
            << u"使用缓存的配置文件初始化成功"_s;
        QTest::newRow("rejected by the core") << QByteArray("mode: rule\nproxies: 12\nrules: nope\n")
                                              << u"缓存配置文件解析失败，使用默认配置"_s;
    }
    void cachedSubscriptionsAtStart()
    {
        QFETCH(QByteArray, cached);
        QFETCH(QString, expectedLog);
        // The cache is filled before the service exists, as it would be after an earlier run.
        QVERIFY(
            awaitTask(m_cache->_cacheSubscriptionContent(QString::fromUtf8(cached), u"http://sub.test/s"_s)));
        ClashService service(*m_cache, test::clashOptions(m_support->path()));
        awaitTask(service.init());
        LogCapture logs;
        awaitTask(service.loadCachedConfigFile());
        QVERIFY(!logs.linesWith(expectedLog).isEmpty());
        // The port is forced in both rows. The first has 7890 replaced; the second has no such key
        // and gets the line added on top, before the core sees and refuses the text.
        QCOMPARE(logs.linesWith(u"已强制设置缓存配置的 mixed-port 为 7896"_s).size(), 1);
        const QString written = QString::fromUtf8(readFile(m_support->filePath(u"clash/config.yaml"_s)));
        // The rewritten cached text is what stands in the file in both rows, also where the core
        // refused it. Port first, then the limits for local use: the expected value is built in
        // the same order.
        QCOMPARE(written, restrictToLocalUse(ClashService::forcePort7896(QString::fromUtf8(cached)), controlSecret()));
        QVERIFY(written.contains(u"mixed-port: 7896"_s));
    }

    void portsReportedAsZeroAreFilledIn()
    {
        ClashService service(*m_cache, test::clashOptions(m_support->path()));
        awaitTask(service.init());
        const QString zero = m_support->filePath(u"clash/zero.yaml"_s);
        writeFile(zero, "mixed-port: 0\nmode: rule\nrules:\n  - MATCH,DIRECT\n");
        // Hands the file to the core directly. A switch through the service would put 7896 into
        // the text, and the core would never report 0.
        clashFFI()->set_config(zero);
        QCOMPARE(clashFFI()->parse_options(), 0);
        service.getCurrentClashConfig();
        QCOMPARE(service.configEntity()->mixedPort, 0);
        awaitTask(service.checkPort());
        QCOMPARE(service.configEntity()->mixedPort, 7896);
        QCOMPARE(service.configEntity()->port, ClashService::configuredHttpPort());
        QCOMPARE(service.configEntity()->socksPort, ClashService::configuredSocksPort());
        // No configuration: nothing to check.
        service.setConfigEntity(std::nullopt);
        awaitTask(service.checkPort());
        QVERIFY(!service.configEntity());
    }

    void stateReading()
    {
        ClashService service(*m_cache, test::clashOptions(m_support->path()));
        awaitTask(service.init());
        const QString dir = service.clashDirectory();
        writeFile(dir + u"/vantle.yaml"_s, "mode: rule\n");
        writeFile(dir + u"/UPPER.YAML"_s, "mode: rule\n");
        writeFile(dir + u"/notes.txt"_s, "no\n");
        // The name ends like a profile, so only the check for a regular file keeps it off the
        // list. The upper-case suffix is accepted and the text file is not.
        QVERIFY(QDir(dir).mkpath(u"sub.yaml"_s)); // a directory is not listed
        QSignalSpy files(&service, &ClashService::profileFilesChanged);
        service.getConfigs();
        // One reading sends one signal, however many files it finds.
        QCOMPARE(files.count(), 1);
        QCOMPARE(service.profileFiles(),
                 (QSet<QString>{dir + u"/config.yaml"_s, dir + u"/vantle.yaml"_s, dir + u"/UPPER.YAML"_s}));

        // A field the core refuses gives false, and the configuration is read again anyway.
        service.setConfigEntity(std::nullopt);
        QVERIFY(!service.changeConfigField(u"no-such-field"_s, 1));
        QVERIFY(service.configEntity());
        QVERIFY(service.changeConfigField(u"mode"_s, "global"));
        QCOMPARE(service.mode(), u"global"_s);
        // The QML side sees the configuration as a map, and the map has to follow the change as
        // well.
        QCOMPARE(service.property("configEntity").toMap().value(u"mode"_s).toString(), u"global"_s);
        QVERIFY(service.changeConfigField(u"mode"_s, "rule"));
    }

    void closingTouchesTheSystemProxyOnlyWhenItIsOn()
    {
        ClashService service(*m_cache, test::clashOptions(m_support->path()));
        awaitTask(service.init());
        awaitTask(service.closeClashDaemon());
        // The proxy was never switched on, so clearing it could wipe settings that belong to the
        // user or to another program.
        QCOMPARE(m_systemProxy.clears, 0);
        QVERIFY(!service.holdsLock());

        awaitTask(service.init());
        service.getCurrentClashConfig();
        awaitTask(service.setSystemProxy());
        QVERIFY(service.systemProxyEnabled());
        awaitTask(service.closeClashDaemon());
        QCOMPARE(m_systemProxy.clears, 1);
        QVERIFY(service.systemProxyEnabled()); // kept: the next start clears it for good
        // The saved switch stays true after the close. That is how the next start knows that a
        // proxy may be left over; aSecondSignInLeavesOneTrafficTimer shows the start turning it
        // off.
        QCOMPARE(SettingsStore::instance().getBool(u"system_proxy"_s), true);
    }

    void aSecondSignInLeavesOneTrafficTimer()
    {
        auto options = test::clashOptions(m_support->path());
        options.runDaemon = true;
        options.trafficInterval = 50ms;
        options.backgroundRefreshDelay = 10ms;
        ClashService service(*m_cache, options);
        // Counts samples through the speed signal, since the timer itself is not visible to the
        // test.
        QSignalSpy ticks(&service, &ClashService::uploadSpeedChanged);
        awaitTask(service.init());
        QTRY_VERIFY(ticks.count() >= 2);
        QCOMPARE(service.trafficTimerCount(), 1);
        awaitTask(service.closeClashDaemon());
        QCOMPARE(service.trafficTimerCount(), 0);
        awaitTask(service.init());
        // A second init() has to end with one timer again. A timer left from the first run would
        // sample twice per interval.
        QTRY_COMPARE(service.trafficTimerCount(), 1);
        // The start clears a system proxy left over from an earlier run, for good.
        QTRY_VERIFY(m_systemProxy.clears >= 1);
        QCOMPARE(SettingsStore::instance().getBool(u"system_proxy"_s), false);
    }

    void trafficSamplingPausesWhileNobodySeesIt()
    {
        auto options = test::clashOptions(m_support->path());
        options.runDaemon = true;
        options.trafficInterval = 50ms;
        options.backgroundRefreshDelay = 10ms;
        ClashService service(*m_cache, options);
        QSignalSpy ticks(&service, &ClashService::uploadSpeedChanged);
        // Hidden before the start: the start samples nothing until the window shows again.
        service.setTrafficSampling(false);
        awaitTask(service.init());
        // Four intervals of 50 ms, enough for a wrongly started timer to show itself.
        QTest::qWait(200);
        QCOMPARE(ticks.count(), 0);
        QCOMPARE(service.trafficTimerCount(), 0);
        service.setTrafficSampling(true);
        QTRY_VERIFY(ticks.count() >= 2);
        service.setTrafficSampling(false);
        const int stopped = int(ticks.count());
        QTest::qWait(200);
        QCOMPARE(ticks.count(), stopped);
        // A closed daemon stays unsampled when the window shows again.
        service.setTrafficSampling(true);
        awaitTask(service.closeClashDaemon());
        // Hides and shows the window after the close. Showing it may resume sampling only for a
        // running daemon, so the timer count has to stay at zero.
        service.setTrafficSampling(false);
        service.setTrafficSampling(true);
        QCOMPARE(service.trafficTimerCount(), 0);
    }

    void profileFromTheSubscription()
    {
        m_subscribed = true;
        ClashService service(*m_cache, test::clashOptions(m_support->path()));
        awaitTask(service.init());
        QSignalSpy toasts(&service, &ClashService::toastRequested);
        const QString address = *Constant::getSubUrl();
        QVERIFY(awaitTask(service.addProfileWithCache(address, *m_cache)));
        QCOMPARE(service.currentYaml(), u"vantle.yaml"_s);
        QCOMPARE(SettingsStore::instance().getString(u"yaml"_s), u"vantle.yaml"_s);
        // The address is stored beside the profile's name. The same address is used again below,
        // where the cached copy is accepted in place of the failed fetch.
        QCOMPARE(SettingsStore::instance().getString(u"profile_vantle"_s), address);
        QVERIFY(readFile(m_support->filePath(u"clash/vantle.yaml"_s)).contains("mixed-port: 7896"));
        QCOMPARE(toasts.count(), 0);

        // The fetch fails: the cached copy from the same address is applied, with the cache toast.
        test::TestHttpServer down;
        down.route(u"/sub"_s, Reply::text(500, "broken"));
        // The same path now answers 500. The address must not change, because the cached copy is
        // looked for under it.
        m_subscription.route(u"/sub"_s, Reply::text(500, "broken"));
        QVERIFY(awaitTask(service.addProfileWithCache(address, *m_cache)));
        QCOMPARE(toasts.count(), 1);
        QCOMPARE(toasts.at(0).at(0).toString(), u"使用缓存配置，节点可能不是最新"_s);
        // On English screens the toast reads in English.
        const auto locale = tavren::currentLocale();
        tavren::setCurrentLocale(QLocale(u"en_US"_s));
        // The result is kept and the locale put back before anything is checked. A failing QVERIFY
        // leaves the function at once and would leave the following tests on English screens.
        const bool appliedInEnglish = awaitTask(service.addProfileWithCache(address, *m_cache));
        tavren::setCurrentLocale(locale);
        QVERIFY(appliedInEnglish);
        QCOMPARE(toasts.count(), 2);
        QCOMPARE(toasts.at(1).at(0).toString(), u"Using the cached configuration: the nodes may be out of date"_s);
        // The server is shared by all tests, so the working answer is put back for those that
        // follow.
        m_subscription.route(u"/sub"_s, Reply::text(200, subscriptionYaml()));

        // Back to the start-up configuration (sign-out's step).
        QVERIFY(awaitTask(service.changeYamlByName(u"config"_s)));
        QCOMPARE(service.currentYaml(), u"config.yaml"_s);
        // An unknown profile name gives false and not an exception.
        QVERIFY(!awaitTask(service.changeYamlByName(u"missing"_s)));
    }

    void theCoresFilesAreTheUsersAlone()
    {
        // Left by an earlier version: a folder and files anyone could read.
        const QString clashDir = m_support->filePath(u"clash"_s);
        QVERIFY(QDir().mkpath(clashDir));
        // Qt's permission flags hold one hex digit each for owner, current user, group and others,
        // so 0x7755 stands for mode 0755 and 0x6644 below for 0644.
        QVERIFY(QFile::setPermissions(clashDir, QFileDevice::Permissions(0x7755)));
        writeFile(clashDir + u"/config.yaml"_s, "mode: global\n");
        writeFile(clashDir + u"/vantle.yaml"_s, "mode: global\n");
        writeFile(clashDir + u"/clash.lock"_s, "");
        for (const QString &name : {u"config.yaml"_s, u"vantle.yaml"_s, u"clash.lock"_s})
            QVERIFY(QFile::setPermissions(clashDir + u"/"_s + name, QFileDevice::Permissions(0x6644)));
        m_subscribed = true;
        ClashService service(*m_cache, test::clashOptions(m_support->path()));
        awaitTask(service.init());
        // The start has to tighten what already exists. Creating new files with the right mode
        // would leave these old ones readable by others.
        QCOMPARE(modeOf(clashDir), 0700);
        QCOMPARE(modeOf(clashDir + u"/config.yaml"_s), 0600);
        QCOMPARE(modeOf(clashDir + u"/clash.lock"_s), 0600);
        QVERIFY(awaitTask(service.addProfileWithCache(*Constant::getSubUrl(), *m_cache)));
        // This profile was not touched by the start. It becomes private when the fetched
        // subscription is written over it.
        QCOMPARE(modeOf(clashDir + u"/vantle.yaml"_s), 0600);
        // The cached start writes the subscription into the start-up configuration.
        QVERIFY(awaitTask(m_cache->_cacheSubscriptionContent(QString::fromUtf8(subscriptionYaml()), u"http://sub.test/s"_s)));
        // Opened up again, because init() has already made the file private and the check would
        // otherwise prove nothing about the cached start.
        QVERIFY(QFile::setPermissions(clashDir + u"/config.yaml"_s, QFileDevice::Permissions(0x6644)));
        awaitTask(service.loadCachedConfigFile());
        QCOMPARE(modeOf(clashDir + u"/config.yaml"_s), 0600);
        // A fresh folder is private from the start.
        QTemporaryDir other;
        ClashService second(*m_cache, test::clashOptions(other.path()));
        awaitTask(second.init());
        QCOMPARE(modeOf(other.filePath(u"clash"_s)), 0700);
        QCOMPARE(modeOf(other.filePath(u"clash/config.yaml"_s)), 0600);
    }

    void theControlInterfaceAnswersOnlyThisRun()
    {
        ClashService service(*m_cache, test::clashOptions(m_support->path()));
        awaitTask(service.init());
        const int port = ClashService::kControlPort;
        const QByteArray secret = controlSecret();
        QVERIFY(secret.size() >= 32);
        QVERIFY(readFile(m_support->filePath(u"clash/config.yaml"_s)).contains("secret: " + secret));
        QCOMPARE(controlStatus(port, {}), 401);
        // One character short is refused like no secret at all, so a matching beginning is not
        // enough.
        QCOMPARE(controlStatus(port, "Bearer " + secret.left(secret.size() - 1)), 401);
        QCOMPARE(controlStatus(port, "Bearer " + secret), 200);
        // The client's own switches still go through.
        const QString other = m_support->filePath(u"clash/other.yaml"_s);
        // This profile names no secret. The 401 after the switch shows that the service added this
        // run's secret before the core loaded the file; otherwise the new profile would leave the
        // interface open.
        writeFile(other, "mode: global\nrules:\n  - MATCH,DIRECT\n");
        QVERIFY(awaitTask(service.changeYamlByName(u"other"_s)));
        QCOMPARE(service.mode(), u"global"_s);
        QCOMPARE(controlStatus(port, {}), 401);
        QVERIFY(awaitTask(service.changeYamlByName(u"config"_s)));
        // Checked again after the way back, since each switch makes the core take up its control
        // settings anew.
        QCOMPARE(controlStatus(port, {}), 401);
    }

    void aProfileCannotOpenTheCoreToOthers_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("cachedStart"); // through the cached start instead of a switch
        // Combines the settings that would open the core beyond this machine with a leading
        // comment, a mode and a rule. The first must go and the others stay, so the row also
        // catches a rewrite that throws away too much.
        const QByteArray open = "# the provider's settings\n"
                                "mixed-port: 7890\n"
                                "allow-lan: true\n"
                                "bind-address: \"*\"\n"
                                "external-controller: 0.0.0.0:9090\n"
                                "external-ui: ui\n"
                                "external-controller-tls: 0.0.0.0:9443\n"
                                "secret: provider-secret\n"
                                "mode: rule\n"
                                "rules:\n  - MATCH,DIRECT\n";
        QTest::newRow("plain lines") << open << false;
        QTest::newRow("plain lines, cached start") << open << true;
        // Quoted keys, and values that stand on the following lines. A rewrite that only looks for
        // plain `key: value` lines would miss them or leave half of an entry behind.
        QTest::newRow("quoted keys, block values")
            << QByteArray("'allow-lan': true\n\"bind-address\": '*'\nsecret: |\n  provider-secret\n"
                          "external-controller:\n  0.0.0.0:9090\nmixed-port: 7890\nrules:\n- MATCH,DIRECT\n")
            << false;
        // The whole profile is one flow map, so there are no separate lines to remove and the
        // entries have to be found by YAML structure.
        QTest::newRow("flow map") << QByteArray("{mixed-port: 7890, allow-lan: true, bind-address: '*', "
                                                "external-controller: '0.0.0.0:9090', secret: provider-secret, "
                                                "rules: ['MATCH,DIRECT']}\n")
                                  << false;
        // Has no port line to replace and writes the boolean as `yes`. The result must still use
        // 7896 and must not allow the LAN.
        QTest::newRow("no mixed port") << QByteArray("allow-lan: yes\nbind-address: 0.0.0.0\nmode: global\n") << true;
    }
    void aProfileCannotOpenTheCoreToOthers()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, cachedStart);
        ClashService service(*m_cache, test::clashOptions(m_support->path()));
        awaitTask(service.init());
        QString file = m_support->filePath(u"clash/vantle.yaml"_s);
        // The two ways write to different files: a switch rewrites the profile it is given, while
        // the cached start puts the text into the start-up configuration. `file` follows, so the
        // checks below read what the core was given.
        if (cachedStart) {
            QVERIFY(awaitTask(m_cache->_cacheSubscriptionContent(QString::fromUtf8(text), u"http://sub.test/s"_s)));
            LogCapture logs;
            awaitTask(service.loadCachedConfigFile());
            QVERIFY(!logs.linesWith(u"使用缓存的配置文件初始化成功"_s).isEmpty());
            file = m_support->filePath(u"clash/config.yaml"_s);
        } else {
            writeFile(file, text);
            QVERIFY(awaitTask(service.changeConfig(file)));
        }
        const QByteArray written = readFile(file);
        // The bare star is searched for in the whole file, so a wildcard bind address is found in
        // whatever quotes it stands.
        for (const char *gone : {"external-controller", "external-ui", "provider-secret", "allow-lan: true", "*"})
            QVERIFY2(!written.contains(gone), written.constData());
        // Only the two rows of plain lines begin with a comment. It has to survive, which shows
        // that the text was edited and not written anew from the parsed values.
        if (text.startsWith('#'))
            QVERIFY(written.contains("# the provider's settings")); // the rest of the text stays
        service.getCurrentClashConfig();
        QCOMPARE(service.configEntity()->allowLan, std::optional<bool>(false));
        QCOMPARE(service.configEntity()->mixedPort, 7896);
        // The core listens on loopback only, and the provider's secret opens nothing.
        const QStringList listeners = listenersOn(7896);
        QCOMPARE(listeners, QStringList{u"0100007F"_s});
        QVERIFY(listenersOn(9090).isEmpty());
        // The profile's own secret must have been replaced, not joined by a second valid one. The
        // line after it shows that this run's secret still works.
        QCOMPARE(controlStatus(ClashService::kControlPort, "Bearer provider-secret"), 401);
        QCOMPARE(controlStatus(ClashService::kControlPort, "Bearer " + controlSecret()), 200);
    }

    void aProfileTheCoreRejectsIsDeleted()
    {
        ClashService service(*m_cache, test::clashOptions(m_support->path()));
        awaitTask(service.init());
        const QString bad = m_support->filePath(u"clash/bad.yaml"_s);
        writeFile(bad, "proxies: 12\nrules: nope\n");
        // The text is YAML, but the core refuses its `proxies` value. The file is deleted so that
        // it is not offered again, and the current profile stays what it was.
        QVERIFY(!awaitTask(service.changeConfig(bad)));
        QVERIFY(!QFile::exists(bad));
        QCOMPARE(service.currentYaml(), u"config.yaml"_s);
    }

    void aControlInterfaceAnswering200GivesFalse()
    {
        test::TestHttpServer control;
        control.route(u"/configs"_s, Reply::empty(200));
        auto options = test::clashOptions(m_support->path());
        // The test server already holds this port, so the service's switch request arrives there
        // and its answer can be chosen by the test.
        options.controlPort = control.port(); // the core's own controller cannot take it
        ClashService service(*m_cache, options);
        awaitTask(service.init());
        const QString file = m_support->filePath(u"clash/other.yaml"_s);
        writeFile(file, "mode: rule\nrules:\n  - MATCH,DIRECT\n");
        // A plain 200 is not taken as a completed switch, although it is a success in HTTP terms.
        // The result is false and no exception.
        QVERIFY(!awaitTask(service.changeConfig(file)));
        // Written before the status was looked at.
        QCOMPARE(service.currentYaml(), u"other.yaml"_s);
        QCOMPARE(SettingsStore::instance().getString(u"yaml"_s), u"other.yaml"_s);
        const auto requests = control.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).method, QByteArray("PUT"));
        // The request carries the profile's absolute path in its JSON body, not the text, so the
        // core reads the file itself.
        QCOMPARE(requests.at(0).target, QByteArray("/configs?force=false"));
        QCOMPARE(QString::fromStdString(requests.at(0).json()["path"].get<std::string>()),
                 QFileInfo(file).absoluteFilePath());
        // A failing control interface fails the switch.
        control.route(u"/configs"_s, Reply::empty(500));
        QVERIFY_THROWS_EXCEPTION(std::exception, awaitTask(service.changeConfig(file)));
        // changeConfig() passes the error on as an exception, while changeYamlByName() catches it
        // and gives false. Callers of the two have to handle failure differently.
        QVERIFY(!awaitTask(service.changeYamlByName(u"other"_s)));
    }

    void selectorsByMode_data()
    {
        QTest::addColumn<QString>("mode"); // empty: no configuration
        QTest::addColumn<QString>("globalName");
        QTest::addColumn<QStringList>("selectors");
        QTest::addColumn<QString>("now");
        QTest::newRow("rule") << u"rule"_s << u"GLOBAL"_s << QStringList{u"Proxy"_s} << u"A"_s;
        QTest::newRow("global") << u"global"_s << u"GLOBAL"_s << QStringList{u"GLOBAL"_s} << u"B"_s;
        // The global group is found whatever its letter case, and its name is shown as the
        // document spells it.
        QTest::newRow("global, other case")
            << u"global"_s << u"Global"_s << QStringList{u"Global"_s} << u"B"_s;
        // Without a configuration the service acts as in direct mode: it lists the ordinary
        // selectors and leaves out the global group, here spelled in lower case.
        QTest::newRow("no configuration: direct")
            << QString() << u"global"_s << QStringList{u"Proxy"_s} << u"A"_s;
    }
    void selectorsByMode()
    {
        QFETCH(QString, mode);
        QFETCH(QString, globalName);
        QFETCH(QStringList, selectors);
        QFETCH(QString, now);
        ClashService service(*m_cache, test::clashOptions(m_support->path()));
        // The tester watches the model's signals and indexes during each change below and fails
        // the test when the model breaks the rules of Qt's item models.
        QAbstractItemModelTester tester(service.groups(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(service.getSelectors(), QStringList()); // empty document
        service.setConfigEntity(mode.isEmpty() ? std::nullopt : std::optional(withMode(mode)));
        service.setProxies(groupTable(globalName));
        QCOMPARE(service.getSelectors(), selectors);
        awaitTask(service.updateNowProxyName());
        QCOMPARE(service.nowProxyName(), now);
        // The current node is also written to the cache, from where updateNowProxyName() takes it
        // when the groups cannot be read.
        QCOMPARE(m_cache->getCachedCurrentProxy(), now);
        QCOMPARE(service.groups()->rowCount(), selectors.size());
        const QModelIndex first = service.groups()->index(0);
        QCOMPARE(first.data(ProxyGroupModel::NameRole).toString(), selectors.first());
        QCOMPARE(first.data(ProxyGroupModel::NowRole).toString(), now);
        auto *nodes =
            qobject_cast<ProxyNodeModel *>(first.data(ProxyGroupModel::NodesRole).value<QObject *>());
        QVERIFY(nodes);
        QAbstractItemModelTester nodeTester(nodes, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(nodes->index(0).data(ProxyNodeModel::NameRole).toString(), u"A"_s);
        QCOMPARE(nodes->index(0).data(ProxyNodeModel::TypeRole).toString(), u"Http"_s);
        // Both groups list A first, but only Proxy stands on it. In the global rows the current
        // node is B, so the first row must not be marked.
        QCOMPARE(nodes->index(0).data(ProxyNodeModel::SelectedRole).toBool(), now == u"A"_s);
        QCOMPARE(nodes->index(0).data(ProxyNodeModel::DelayRole).toInt(), ProxyNodeModel::kNotTested);
    }

    void aNodeListBuiltOnAWorkerLandsOnlyInItsRun_data()
    {
        QTest::addColumn<QString>("meanwhile"); // what happens while the rows are built
        QTest::addColumn<QStringList>("groups");
        QTest::addColumn<int>("changes"); // proxiesChanged
        QTest::newRow("nothing: it lands") << u"nothing"_s << QStringList{u"Proxy"_s} << 1;
        // One signal, not two: it belongs to the newer document, and the rows of the older one are
        // thrown away when they are ready.
        QTest::newRow("a newer document") << u"newer"_s << QStringList{u"Other"_s} << 1;
        QTest::newRow("sign-out") << u"sign-out"_s << QStringList{} << 0;
        // The document still lands, but its groups have to fit the mode valid at that moment and
        // not the mode at the start of the work.
        QTest::newRow("the mode changes") << u"global"_s << QStringList{u"GLOBAL"_s} << 1;
    }
    void aNodeListBuiltOnAWorkerLandsOnlyInItsRun()
    {
        QFETCH(QString, meanwhile);
        QFETCH(QStringList, groups);
        QFETCH(int, changes);
        ClashService service(*m_cache, test::clashOptions(m_support->path()));
        QAbstractItemModelTester tester(service.groups(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        service.setConfigEntity(withMode(u"rule"_s));
        QSignalSpy changed(&service, &ClashService::proxiesChanged);
        // Every pool thread held: the rows cannot be built before the step below has run.
        QThreadPool *pool = QThreadPool::globalInstance();
        const int threads = pool->maxThreadCount();
        // Shared with the held tasks: a task let go late (on a busy machine) must wake on its own
        // row's semaphore, not on the next row's, made at the same address.
        struct Gate {
            QSemaphore held;
            QSemaphore release;
        };
        const auto gate = std::make_shared<Gate>();
        // Each task reports that it holds a thread and then blocks. Work started later has to
        // queue, which fixes the order of events without any sleeping.
        for (int i = 0; i < threads; ++i)
            pool->start([gate] {
                gate->held.release();
                gate->release.acquire();
            });
        bool released = false;
        // A failed check returns early: the pool's threads go free all the same.
        const auto letGo = qScopeGuard([&] {
            if (!released)
                gate->release.release(threads);
        });
        // Goes on only when all threads are held. A free one could build the rows before the step
        // under test.
        gate->held.acquire(threads);
        // The call starts at once and then waits for the pool. The two checks after it show that
        // nothing is visible before the rows are ready.
        QCoro::Task<> setting = service.setProxiesAsync(groupTable());
        QVERIFY(!service.hasProxies());
        QCOMPARE(service.groups()->rowCount(), 0);
        // The close starts while the rows are pending but is awaited only after the pool is free.
        // Awaiting it here could hang if it needed a pool thread itself.
        std::optional<QCoro::Task<>> closing;
        if (meanwhile == u"newer"_s)
            service.setProxies({{"proxies",
                                 {{"Other", {{"type", "Selector"}, {"name", "Other"}, {"now", "C"}, {"all", {"C"}}}},
                                  {"C", {{"type", "Http"}, {"name", "C"}}}}}});
        else if (meanwhile == u"global"_s)
            service.setConfigEntity(withMode(u"global"_s));
        else if (meanwhile == u"sign-out"_s)
            closing.emplace(service.closeClashDaemon());
        gate->release.release(threads);
        // Tells the guard that the threads are already free, so it does not release the semaphore
        // a second time.
        released = true;
        awaitTask(std::move(setting));
        if (closing)
            awaitTask(std::move(*closing));
        QCOMPARE(changed.count(), changes);
        QCOMPARE(service.hasProxies(), !groups.isEmpty());
        QCOMPARE(service.groups()->rowCount(), groups.size());
        for (int row = 0; row < groups.size(); ++row)
            QCOMPARE(service.groups()->nameAt(row), groups.at(row));
        // Only the undisturbed row is compared in full with a service that took the same document
        // synchronously. Names, types, selection and delays must not depend on where the rows were
        // built.
        if (meanwhile != u"nothing"_s)
            return;
        // What it shows is what the same document set at once shows.
        ClashService direct(*m_cache, test::clashOptions(m_support->path()));
        direct.setConfigEntity(withMode(u"rule"_s));
        direct.setProxies(groupTable());
        QCOMPARE(service.groups()->nowAt(0), direct.groups()->nowAt(0));
        const std::vector<ProxyNodeModel::Node> &shown = service.groups()->nodesAt(0)->nodes();
        const std::vector<ProxyNodeModel::Node> &expected = direct.groups()->nodesAt(0)->nodes();
        QCOMPARE(shown.size(), expected.size());
        for (size_t i = 0; i < shown.size(); ++i) {
            QCOMPARE(shown[i].name, expected[i].name);
            QCOMPARE(shown[i].type, expected[i].type);
            QCOMPARE(shown[i].selected, expected[i].selected);
            QCOMPARE(shown[i].delay, expected[i].delay);
        }
    }

    void groupEdgeCases()
    {
        ClashService service(*m_cache, test::clashOptions(m_support->path()));
        LogCapture logs;
        // No selector groups: the current node stays.
        service.setNowProxyName(u"kept"_s);
        // One node and no group: there is nothing to take a current node from, so the name set
        // before must not be cleared.
        service.setProxies({{"proxies", {{"A", {{"type", "Http"}, {"name", "A"}}}}}});
        awaitTask(service.updateNowProxyName());
        QCOMPARE(service.nowProxyName(), u"kept"_s);
        // A malformed document fails getSelectors; updateNowProxyName falls back to the cache.
        awaitTask(m_cache->cacheCurrentProxy(u"cached node"_s));
        // The entry has no `type`, which makes getSelectors() throw. updateNowProxyName() catches
        // that, logs it and takes the name from the cache, so a broken document does not reach the
        // screen as an exception.
        service.setProxies({{"proxies", {{"A", {{"name", "A"}}}}}});
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, service.getSelectors());
        awaitTask(service.updateNowProxyName());
        QCOMPARE(service.nowProxyName(), u"cached node"_s);
        QVERIFY(!logs.linesWith(u"更新当前代理名称失败"_s).isEmpty());
        // changeProxy needs a configuration and a document.
        service.setConfigEntity(std::nullopt);
        // The configuration is checked before the document, so each missing part has its own log
        // line. Both cases give false before any switch.
        QVERIFY(!service.changeProxy(u"Proxy"_s, u"A"_s));
        QVERIFY(!logs.linesWith(u"changeProxy failed: configEntity is null"_s).isEmpty());
        service.setConfigEntity(withMode(u"rule"_s));
        service.setProxies(nlohmann::ordered_json::object());
        QVERIFY(!service.changeProxy(u"Proxy"_s, u"A"_s));
        QVERIFY(!logs.linesWith(u"changeProxy failed: proxies is empty"_s).isEmpty());
        // An empty list of nodes to test completes at once and changes nothing.
        QSignalSpy delays(&service, &ClashService::delaysChanged);
        // The short limit makes the test fail if an empty list waits for an answer that never
        // comes.
        awaitTask(service.testAllProxies({}), 100ms);
        QCOMPARE(delays.count(), 0);
        QVERIFY(service.delays().isEmpty());
    }

    void aTestWithoutAnswerGivesMinusOneAtTheGuard()
    {
        auto options = test::clashOptions(m_support->path());
        options.delayGuard = 300ms;
        ClashService service(*m_cache, options);
        awaitTask(service.init());
        m_subscribed = true;
        // The core has to know the nodes of the subscription before one of them can be tested by
        // name.
        QVERIFY(awaitTask(service.reloadProxies()));
        const int openBefore = ReceivePort::openPorts();
        // The node gives no answer in time, so the 300 ms guard ends the test. Unlike the scripted
        // core in the other test file, this is the real core at work on a connection.
        QCOMPARE(awaitTask(service.delay(QString::fromUtf8(kDemoBlackHoleName))), -1);
        QTRY_COMPARE(ReceivePort::openPorts(), openBefore); // closed at the guard
    }

    void delayResultsUpdateSingleRows()
    {
        m_subscribed = true;
        auto options = test::clashOptions(m_support->path());
        // The test address points to the local demo site, so the measured delays do not depend on
        // the internet.
        options.delayTestUrl = u"http://127.0.0.1:%1/"_s.arg(m_nodes.ports().site);
        ClashService service(*m_cache, options);
        awaitTask(service.init());
        QVERIFY(awaitTask(service.reloadProxies()));
        QCOMPARE(service.groups()->rowCount(), 1);
        auto *nodes = qobject_cast<ProxyNodeModel *>(service.groups()->nodesOf(u"Proxy"_s));
        QVERIFY(nodes);
        QAbstractItemModelTester tester(nodes, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // A reset would make a view rebuild its whole list for each result. Two tested nodes must
        // give two dataChanged signals and no reset, and each signal has to span a single row.
        QSignalSpy resets(nodes, &QAbstractItemModel::modelReset);
        QSignalSpy changes(nodes, &QAbstractItemModel::dataChanged);
        const QStringList names{QString::fromUtf8(kDemoHttpNodeName), QString::fromUtf8(kDemoSocksNodeName)};
        awaitTask(service.testAllProxies(names));
        QCOMPARE(resets.count(), 0);
        QCOMPARE(changes.count(), 2);
        for (const auto &change : changes)
            QCOMPARE(change.at(0).toModelIndex(), change.at(1).toModelIndex()); // one row each
        for (const QString &name : names) {
            // The default -5 separates a node without any result from one that failed with -1;
            // both are below zero and fail the check.
            QVERIFY2(service.delays().value(name, -5) >= 0, qPrintable(name));
            QCOMPARE(service.delayOf(name), service.delays().value(name));
        }
        QCOMPARE(nodes->index(0).data(ProxyNodeModel::DelayRole).toInt(),
                 service.delays().value(names.at(0)));
    }

    void trafficThroughTheMixedPortFollowsTheSelectedNode()
    {
        m_subscribed = true;
        ClashService service(*m_cache, test::clashOptions(m_support->path()));
        awaitTask(service.init());
        QVERIFY(awaitTask(service.reloadProxies()));
        awaitTask(service.updateNowProxyName());
        const QString first = service.nowProxyName();
        QCOMPARE(first, QString::fromUtf8(kDemoHttpNodeName));
        // The demo site answers with the name of the node that carried the request, so this proves
        // the real way of the traffic and not just the selection shown.
        QVERIFY(carrierOfASiteRequest().contains(first));

        QVERIFY(service.changeProxy(u"Proxy"_s, QString::fromUtf8(kDemoSocksNodeName)));
        QVERIFY(carrierOfASiteRequest().contains(QString::fromUtf8(kDemoSocksNodeName)));
        // changeProxy() returns before its follow-up work is done: the cached name and the new
        // document arrive later, hence the waiting checks.
        QTRY_COMPARE(m_cache->getCachedCurrentProxy(), QString::fromUtf8(kDemoSocksNodeName));
        // reload() after the switch brings the new "now" into the document and the model.
        QTRY_COMPARE(service.groups()->index(0).data(ProxyGroupModel::NowRole).toString(),
                     QString::fromUtf8(kDemoSocksNodeName));
    }

    void setSystemProxy_data()
    {
        QTest::addColumn<qint64>("mixedPort");
        QTest::addColumn<qint64>("socksPort"); // -1: absent
        QTest::addColumn<bool>("withSocks");   // the platform sets SOCKS too (not Windows)
        QTest::addColumn<int>("expectedSets");
        QTest::addColumn<bool>("enabled");
        // Two settings stand for HTTP and HTTPS, a third for SOCKS. SOCKS is left out when the
        // platform does not set it, or when its port is 0 or absent. A mixed port of 0 stops
        // everything, even with a usable SOCKS port.
        QTest::newRow("windows: http and https only") << qint64(7896) << qint64(12347) << false << 2 << true;
        QTest::newRow("linux with socks") << qint64(7896) << qint64(12347) << true << 3 << true;
        QTest::newRow("linux, socks 0") << qint64(7896) << qint64(0) << true << 2 << true;
        QTest::newRow("linux, socks absent") << qint64(7896) << qint64(-1) << true << 2 << true;
        QTest::newRow("mixed port 0") << qint64(0) << qint64(12347) << true << 0 << false;
    }
    void setSystemProxy()
    {
        QFETCH(qint64, mixedPort);
        QFETCH(qint64, socksPort);
        QFETCH(bool, withSocks);
        QFETCH(int, expectedSets);
        QFETCH(bool, enabled);
        auto options = test::clashOptions(m_support->path());
        options.setsSocksProxy = withSocks;
        ClashService service(*m_cache, options);
        ClashConfigEntity entity;
        entity.mixedPort = mixedPort;
        if (socksPort >= 0)
            entity.socksPort = socksPort;
        service.setConfigEntity(entity);
        LogCapture logs;
        awaitTask(service.setSystemProxy());
        QCOMPARE(m_systemProxy.sets.size(), expectedSets);
        // HTTP and HTTPS both point to the mixed port. qMin keeps the loop off the list in the row
        // where nothing is set; a SOCKS entry would be the third and is not compared.
        for (int i = 0; i < qMin(2, expectedSets); ++i)
            QCOMPARE(m_systemProxy.sets.at(i).second, 7896);
        QCOMPARE(service.systemProxyEnabled(), enabled);
        QCOMPARE(service.isSystemProxy(), enabled);
        if (mixedPort == 0)
            QVERIFY(!logs.linesWith(u"桌面端代理设置失败: mixedPort无效 (0)"_s).isEmpty());
        // Off again, for good.
        awaitTask(service.clearSystemProxy());
        QVERIFY(!service.systemProxyEnabled());
    }

    void systemProxyFailuresAndMissingConfiguration()
    {
        ClashService service(*m_cache, test::clashOptions(m_support->path()));
        LogCapture logs;
        awaitTask(service.setSystemProxy());
        QVERIFY(!logs.linesWith(u"setSystemProxy failed: configEntity is null"_s).isEmpty());
        QCOMPARE(m_systemProxy.sets.size(), 0);
        service.setConfigEntity(withMode(u"rule"_s));
        // The refusal comes as an exception from the proxy store. It ends in the log, the switch
        // stays off, and a later try without the failure works.
        m_systemProxy.failSet = true;
        awaitTask(service.setSystemProxy());
        QVERIFY(!service.systemProxyEnabled());
        QVERIFY(!logs.linesWith(u"设置系统代理异常: "_s).isEmpty());
        m_systemProxy.failSet = false;
        awaitTask(service.setSystemProxy());
        QVERIFY(service.systemProxyEnabled());
        // With false the saved switch is kept, as when the daemon closes; the default call in
        // setSystemProxy() above turns it off as well.
        awaitTask(service.clearSystemProxy(false));
        QVERIFY(service.systemProxyEnabled()); // not permanent: the switch stays
    }

    // One kind set and the next refused: nothing of ours may stay while the switch shows off.
    void aPartlySetProxyIsTakenBack_data()
    {
        QTest::addColumn<int>("refused");
        QTest::newRow("HTTPS refused after HTTP") << int(ProxyKind::https);
        QTest::newRow("SOCKS refused after HTTP and HTTPS") << int(ProxyKind::socks);
    }
    void aPartlySetProxyIsTakenBack()
    {
        QFETCH(int, refused);
        auto options = test::clashOptions(m_support->path());
        options.setsSocksProxy = true;
        ClashService service(*m_cache, options);
        ClashConfigEntity entity = withMode(u"rule"_s);
        // Without a SOCKS port that kind would be skipped and the second row would never meet its
        // refusal.
        entity.socksPort = 12347;
        service.setConfigEntity(entity);
        m_systemProxy.failKinds = {ProxyKind(refused)};
        awaitTask(service.setSystemProxy());
        QVERIFY(!m_systemProxy.sets.isEmpty()); // something was set before the refusal
        QVERIFY(!service.systemProxyEnabled());
        // `active` is what the fake store still holds. It has to be empty: a leftover HTTP entry
        // would keep sending the user's traffic to our port while the screen says off.
        QVERIFY(m_systemProxy.active.isEmpty());
        QVERIFY(m_systemProxy.clears >= 1);
        QVERIFY(!service.isSystemProxy());
    }

    // Sign-out (or the service's end) while the background refresh still waits for the
    // subscription: whatever arrives afterwards is neither switched to, written nor shown.
    void aRefreshHeldBackPastSignOutChangesNothing_data()
    {
        QTest::addColumn<bool>("deleted");
        QTest::newRow("sign-out") << false;
        QTest::newRow("service deleted") << true;
    }
    void aRefreshHeldBackPastSignOutChangesNothing()
    {
        QFETCH(bool, deleted);
        m_subscribed = true;
        // The answer is held back for 1.5 s, long enough to sign out or to delete the service
        // while the refresh is waiting for it.
        m_subscription.route(u"/sub"_s, Reply::text(200, subscriptionYaml()).after(1500ms));
        auto options = test::clashOptions(m_support->path());
        options.runDaemon = true;
        options.backgroundRefreshDelay = 10ms;
        options.trafficInterval = 50ms;
        auto service = std::make_unique<ClashService>(*m_cache, options);
        const int asked = m_subscription.count(u"/sub"_s);
        awaitTask(service->init());
        // Goes on only when the request has reached the server. Ending the run earlier would test
        // a refresh that never started, which is the case of scheduledStepsDoNotOutliveSignOut.
        QTRY_COMPARE_WITH_TIMEOUT(m_subscription.count(u"/sub"_s), asked + 1, 10000);
        LogCapture logs;
        QSignalSpy nodeNames(service.get(), &ClashService::nowProxyNameChanged);
        QSignalSpy proxies(service.get(), &ClashService::proxiesChanged);
        QSignalSpy yamls(service.get(), &ClashService::currentYamlChanged);
        if (deleted) {
            // Deletes the service while its refresh is still suspended. The refresh has to notice
            // this when it resumes and must not touch the service any more.
            service.reset();
        } else {
            // As sign-out does it.
            Constant::forgetSubUrl();
            QVERIFY(awaitTask(service->changeYamlByName(u"config"_s)));
            service->setNowProxyName(QString());
            awaitTask(service->closeClashDaemon());
            // Signing out sends some of these signals itself. Cleared here, the counters see only
            // what the late answer causes.
            nodeNames.clear();
            proxies.clear();
            yamls.clear();
        }
        // The held-back answer arrives; the refresh ends one way or the other.
        QTRY_VERIFY_WITH_TIMEOUT(!logs.linesWith(u"后台代理更新成功"_s).isEmpty() ||
                                     !logs.linesWith(u"后台代理更新失败"_s).isEmpty() ||
                                     !logs.linesWith(u"后台代理更新异常"_s).isEmpty() ||
                                     !logs.linesWith(u"后台代理更新已随登录结束"_s).isEmpty(),
                                 15000);
        QVERIFY(!m_cache->getCachedConfigContent());
        QVERIFY(!SettingsStore::instance().getString(u"profile_vantle"_s));
        QVERIFY(!QFile::exists(m_support->filePath(u"clash/vantle.yaml"_s)));
        // Asks the core directly, since in one row there is no service left to ask. A demo node in
        // the answer would mean that the late profile was loaded.
        QVERIFY(!clashFFI()->get_proxies().contains(QString::fromUtf8(kDemoHttpNodeName)));
        if (!deleted) {
            QCOMPARE(service->currentYaml(), u"config.yaml"_s);
            QCOMPARE(SettingsStore::instance().getString(u"yaml"_s), u"config.yaml"_s);
            QCOMPARE(service->nowProxyName(), QString());
            QCOMPARE(nodeNames.count(), 0);
            QCOMPARE(proxies.count(), 0);
            QCOMPARE(yamls.count(), 0);
        }
    }

    // Steps scheduled by the start (the refresh, the "Is running" notice) never run once the
    // user has signed out.
    void scheduledStepsDoNotOutliveSignOut()
    {
        m_subscribed = true;
        auto options = test::clashOptions(m_support->path());
        options.runDaemon = true;
        // Both delays are equal and far longer than the start and the close should take, so the
        // close comes while both steps are still scheduled.
        options.backgroundRefreshDelay = 300ms;
        options.runningNoticeDelay = 300ms;
        ClashService service(*m_cache, options);
        const int asked = m_subscription.count(u"/sub"_s);
        LogCapture logs;
        awaitTask(service.init());
        awaitTask(service.closeClashDaemon());
        // Twice the time both were scheduled for.
        QTest::qWait(600);
        // No request, no log line of the refresh and no timer: the steps were called off, not just
        // made harmless.
        QCOMPARE(m_subscription.count(u"/sub"_s), asked);
        QVERIFY(logs.linesWith(u"后台开始更新代理信息"_s).isEmpty());
        QCOMPARE(service.trafficTimerCount(), 0);
    }

    // The update button twice (or beside the background refresh) against a slow subscription:
    // the second joins the first, the core ends on one complete, valid profile and neither
    // reports a failure.
    void twoRefreshesAtOnceEndOnOneCompleteProfile()
    {
        m_subscribed = true;
        // With 3000 extra nodes, writing and loading take noticeable time, so two refreshes that
        // did not share their work would overlap.
        const QByteArray text = largeSubscriptionYaml(3000);
        m_subscription.route(u"/sub"_s, Reply::text(200, text).after(300ms));
        ClashService service(*m_cache, test::clashOptions(m_support->path()));
        awaitTask(service.init());
        QSignalSpy toasts(&service, &ClashService::toastRequested);
        const int asked = m_subscription.count(u"/sub"_s);
        // Both calls start at once, so the second begins while the first is still waiting for the
        // server. One request in the end shows that it joined the first.
        auto first = service.reloadProxies();
        auto second = service.reloadProxies();
        QVERIFY(awaitTask(std::move(first), 60s));
        QVERIFY(awaitTask(std::move(second), 60s));
        QCOMPARE(m_subscription.count(u"/sub"_s), asked + 1);
        QCOMPARE(toasts.count(), 0);
        const QString profile = m_support->filePath(u"clash/vantle.yaml"_s);
        const QString forced = ClashService::forcePort7896(QString::fromUtf8(text));
        // Compares the whole file. Two writers at once could leave a mixed or shortened text that
        // a search for single lines would not notice.
        QCOMPARE(QString::fromUtf8(readFile(profile)), restrictToLocalUse(forced, controlSecret()));
        QCOMPARE(clashFFI()->is_config_valid(profile), 0);
        QCOMPARE(service.currentYaml(), u"vantle.yaml"_s);
        QVERIFY(clashFFI()->get_proxies().contains(QString::fromUtf8(kDemoHttpNodeName)));
        // Exactly one file carries the profile's name, so no temporary or second copy stays in the
        // folder.
        QVERIFY(QDir(m_support->filePath(u"clash"_s)).entryList({u"*vantle*"_s}, QDir::Files).size() == 1);
        m_subscription.route(u"/sub"_s, Reply::text(200, subscriptionYaml()));
    }

    // A control interface that takes the connection and never answers: the switch fails within
    // its limit with a toast, and sign-out's switch back and close end as well.
    void aControlInterfaceThatNeverAnswersEndsInTime()
    {
        test::TestHttpServer control;
        control.route(u"/configs"_s, Reply::never());
        auto options = test::clashOptions(m_support->path());
        options.controlPort = control.port();
        // One second for the control request against 20 s for the awaited task: the failure has to
        // come from the service's own limit, not from the test's.
        options.controlRequestTimeout = 1s;
        ClashService service(*m_cache, options);
        awaitTask(service.init());
        QSignalSpy toasts(&service, &ClashService::toastRequested);
        const QString file = m_support->filePath(u"clash/other.yaml"_s);
        writeFile(file, "mode: rule\nrules:\n  - MATCH,DIRECT\n");
        QVERIFY_THROWS_EXCEPTION(HttpError, awaitTask(service.changeConfig(file), 20s));
        QCOMPARE(toasts.count(), 1);
        QCOMPARE(toasts.at(0).at(0).toString(), u"代理核心没有响应，配置未能切换"_s);
        // One request means that the unanswered switch was not tried again, which would have
        // doubled the wait.
        QCOMPARE(control.requests().size(), 1);
        // Sign-out's steps.
        QVERIFY(!awaitTask(service.changeYamlByName(u"config"_s), 20s));
        awaitTask(service.closeClashDaemon(), 20s);
        QVERIFY(!service.holdsLock());
    }

    // The proxy store refusing the clear at sign-out does not keep the core folder locked.
    void aFailedClearAtCloseStillReleasesTheLock()
    {
        ClashService service(*m_cache, test::clashOptions(m_support->path()));
        awaitTask(service.init());
        // The switch has to be on, because closing leaves the system proxy alone when it is off
        // and the refusal would never be met.
        awaitTask(service.setIsSystemProxy(true));
        m_systemProxy.failClear = true;
        awaitTask(service.closeClashDaemon());
        // The clear was tried once and refused. The error stays inside the close, which goes on to
        // release the lock; a lock kept here would stop the next start from taking it.
        QCOMPARE(m_systemProxy.clears, 1);
        QVERIFY(!service.holdsLock());
    }

private:
    // The demo subscription for the running nodes (the "ss" node is only listed, on a port of its own).
    QByteArray subscriptionYaml() const
    {
        // A copy, so the changed `ssNode` port ends up in the text and leaves the running nodes as
        // they are.
        DemoNodesPorts ports = m_nodes.ports();
        ports.ssNode = 9;
        return QByteArray::fromStdString(demoSubscriptionYaml(ports));
    }

    // The demo subscription with `extra` more listed nodes: large enough that writing it takes a while.
    QByteArray largeSubscriptionYaml(int extra) const
    {
        QByteArray text = subscriptionYaml();
        QByteArray more;
        for (int i = 0; i < extra; ++i)
            more += "  - {name: 'extra " + QByteArray::number(i) +
                    "', type: http, server: 127.0.0.1, port: 9, username: u, password: "
                    "'0123456789abcdef0123456789abcdef'}\n";
        // The new entries go right behind the `proxies:` line, before the demo nodes. sizeof
        // counts the closing zero byte of the literal, so 10 - 1 = 9 is the length of the line
        // with its break. Without that line the text is returned unchanged.
        const qsizetype at = text.indexOf("proxies:\n");
        if (at >= 0)
            text.insert(at + qsizetype(sizeof "proxies:\n") - 1, more);
        return text;
    }

    // The demo site says which node carried the request.
    QString carrierOfASiteRequest()
    {
        QNetworkAccessManager manager;
        // A new manager for each request, so no connection kept open through the earlier node can
        // carry a request made after the switch.
        manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, 7896));
        QNetworkReply *reply =
            manager.get(QNetworkRequest(QUrl(u"http://127.0.0.1:%1/"_s.arg(m_nodes.ports().site))));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // A timeout gives an empty text. It contains no node name, so the caller's check fails.
        if (!finished.wait(20000))
            return {};
        const QString body = QString::fromUtf8(reply->readAll());
        reply->deleteLater();
        return body;
    }

    QTemporaryDir m_dir;
    // Held by pointer so that init() can replace it for each test. `m_dir` stays for the whole
    // run, because the open settings file lies in it.
    std::unique_ptr<QTemporaryDir> m_support;
    std::unique_ptr<SubscriptionCacheService> m_cache;
    test::FakeSystemProxy m_systemProxy;
    DemoNodes m_nodes;
    test::TestHttpServer m_subscription;
    // Read by the source registered in initTestCase whenever the service asks for an address.
    // init() sets it back to false, so a test starts without a subscription unless it turns this
    // on.
    bool m_subscribed = false;
};

QTEST_GUILESS_MAIN(ClashServiceTest)
#include "test_clash_service.moc"
