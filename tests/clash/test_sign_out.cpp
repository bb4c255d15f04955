// Sign-out leaves nothing of one user for the next: two demo accounts, one after the other,
// with the real stand-in core, in a private session with its own home and XDG folders.
#include "clash_fixture.h"
#include "constant/constant.h"
#include "demo_panel.h"
#include "platform/data_protection.h"
#include "platform/webview_window.h"
#include "private_session.h"
#include "runtime/service_registry.h"
#include "runtime/settings_store.h"
#include "service/panel/user_service.h"
#include "service/subscription_cache_service.h"
#include "support/coro_test.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QUrlQuery>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace tavren;
using tavren::demo::DemoPanel;
using tavren::test::awaitTask;

namespace {

QStringList nodeNames(const nlohmann::ordered_json &proxies)
{
    QStringList names;
    if (proxies.is_object() && proxies.contains("proxies") && proxies["proxies"].is_object())
        for (auto it = proxies["proxies"].begin(); it != proxies["proxies"].end(); ++it)
            names.append(QString::fromStdString(it.key()));
    return names;
}

// Every file under the private session's home and XDG folders that holds one of `secrets`,
// with the secret found.
QStringList filesHolding(const QStringList &secrets)
{
    QStringList found;
    QStringList roots;
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        roots.append(qEnvironmentVariable(name));
    roots.removeDuplicates();
    for (const QString &root : std::as_const(roots)) {
        QDirIterator files(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray bytes = file.readAll();
            for (const QString &secret : secrets)
                if (bytes.contains(secret.toUtf8()))
                    found.append(path + u" holds "_s + secret);
        }
    }
    found.removeDuplicates();
    return found;
}

} // namespace

class SignOutTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        TAVREN_REQUIRE_PRIVATE_SESSION();
        QString reason;
        if (!m_keyring.start(&reason))
            qInfo("no keyring (%s): tokens stay in memory", qPrintable(reason));
        QVERIFY2(m_demo.start(demo::DemoPanelOptions::ephemeral()), m_demo.lastError().c_str());
        QStringList discovery;
        QStringList version;
        for (int i = 1; i <= 3; ++i) {
            discovery.append(QString::fromStdString(m_demo.discoveryBase(i)));
            version.append(QString::fromStdString(m_demo.versionBase(i)));
        }
        Constant::setBases(discovery, version);
        SettingsStore::instance().open();
        SystemProxy::setInstance(&m_systemProxy);
        // Under a display the real web view process runs; else a stand-in keeps the token in
        // the profile folder, as the engine's Local Storage does, and once more when it ends.
        auto &windows = WebViewWindows::instance();
        windows.setProgram(qEnvironmentVariable("TAVREN_BINARY_DIR") + u"/bin/tavren-pro"_s);
        m_realEngine = !qEnvironmentVariableIsEmpty("DISPLAY") && windows.isAvailable();
        if (m_realEngine) {
            qputenv("QT_QPA_PLATFORM", "xcb"); // for the child; this process stays offscreen
        } else {
            const QString standIn =
                qEnvironmentVariable("TAVREN_SOURCE_DIR") + u"/tests/clash/webview_standin.sh"_s;
            windows.setProgram(standIn);
            windows.setEngineLibrary(standIn);
        }
    }
    void cleanupTestCase()
    {
        ServiceRegistry::instance().reset();
        SystemProxy::setInstance(nullptr);
        Constant::setBases({}, {});
        m_demo.stop();
        m_keyring.stop();
    }

    void nothingOfTheFirstUserStaysForTheNext()
    {
        auto &registry = ServiceRegistry::instance();
        auto *cache = registry.put(std::make_unique<SubscriptionCacheService>(SettingsStore::instance()));
        auto *users = registry.put(std::make_unique<UserService>(
            *cache, SettingsStore::instance(), m_protection, UserService::Timing{10ms, 10ms, 5000ms}));
        // The core folder under the private data folder, where sign-out looks for it.
        auto *clash = registry.put(std::make_unique<ClashService>(*cache, test::clashOptions(QString())));

        // The first account: signed in, nodes loaded and cached, a node chosen, a web page open.
        const QString first = signIn(*users, *clash, QString::fromLatin1(DemoPanel::demoEmail));
        QVERIFY(!first.isEmpty());
        awaitTask(clash->reloadProxies(), 60s);
        QVERIFY(nodeNames(clash->proxies()).contains(u"Demo SOCKS5"_s));
        QVERIFY(clash->changeProxy(u"Proxy"_s, u"Demo SOCKS5"_s));
        QTRY_COMPARE(cache->getCachedCurrentProxy().value_or(QString()), u"Demo SOCKS5"_s);
        QVERIFY(awaitTask(users->getUserInfo()));
        const QString subscription = users->subscribe()->subscribe_url.value_or(QString());
        const QString subscriptionToken = QUrlQuery(QUrl(subscription)).queryItemValue(u"token"_s);
        QVERIFY(!subscriptionToken.isEmpty());

        auto &windows = WebViewWindows::instance();
        QSignalSpy shown(&windows, &WebViewWindows::shown);
        WebViewWindowOptions page;
        // The demo's probe page reports what the page finds under "authorization".
        page.url = QUrl(QString::fromStdString(m_demo.apiBase()) + u"/__demo/storage-probe"_s);
        page.token = first;
        windows.open(page);
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, 30000);
        if (m_realEngine)
            QTRY_VERIFY_WITH_TIMEOUT(storageReported(first), 60000);
        QVERIFY(SettingsStore::instance().flush());
        // A start that found the settings file damaged set it aside whole, with this account's
        // records in it; the store goes on empty.
        auto &store = SettingsStore::instance();
        const QString storeFile = store.filePath();
        store.close();
        {
            QFile damaged(storeFile);
            QVERIFY(damaged.open(QIODevice::Append));
            damaged.write("\n{ cut off");
        }
        store.open(storeFile);
        QVERIFY(QFile::exists(storeFile + u".bad"_s));

        // The first account's secrets: its access token, its subscription address and token, a
        // node's password. Each is on disk now (the token in the web view's storage; the real
        // engine may still hold it in memory only).
        const QStringList secrets{first, subscriptionToken, u"demo-pass"_s};
        const QStringList before = filesHolding(secrets);
        for (const QString &secret : secrets)
            QVERIFY2(before.filter(u" holds "_s + secret).size() > 0 || (m_realEngine && secret == first),
                     qPrintable(u"not on disk before sign-out: "_s + secret));

        QCOMPARE(awaitTask(users->logout()), true);
        const QStringList left = filesHolding(secrets);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(u'\n')));
        QCOMPARE(windows.openWindows(), 0);
        QVERIFY(!users->subscribe());
        QVERIFY(!QFile::exists(clash->clashDirectory() + u"/vantle.yaml"_s));
        QTRY_VERIFY(!clash->holdsLock());

        // The second account: its cache-first start finds nothing of the first, and its own
        // subscription lists only its own nodes.
        QVERIFY(!signIn(*users, *clash, QString::fromLatin1(DemoPanel::secondEmail)).isEmpty());
        const QStringList cached = nodeNames(clash->proxies());
        QVERIFY2(cached.filter(u"Demo "_s).isEmpty(), qPrintable(cached.join(u", "_s)));
        awaitTask(clash->getProxiesWithCache()); // what the core itself runs now
        const QStringList running = nodeNames(clash->proxies());
        QVERIFY2(running.filter(u"Demo "_s).isEmpty(), qPrintable(running.join(u", "_s)));
        QVERIFY(awaitTask(clash->reloadProxies(), 60s));
        const QStringList names = nodeNames(clash->proxies());
        QVERIFY2(names.contains(u"Second HTTP"_s), qPrintable(names.join(u", "_s)));
        QVERIFY2(names.filter(u"Demo "_s).isEmpty(), qPrintable(names.join(u", "_s)));
        QVERIFY(awaitTask(users->getUserInfo()));
        QCOMPARE(users->userInfo()->email, QString::fromLatin1(DemoPanel::secondEmail));
        QVERIFY(SettingsStore::instance().flush());
        const QStringList after = filesHolding(secrets);
        QVERIFY2(after.isEmpty(), qPrintable(after.join(u'\n')));
    }

    // The close's own steps are over when sign-out completes: a slow clear of the system proxy
    // never lands on the proxy the next user's run sets.
    void theNextRunKeepsTheProxyItSets()
    {
        const auto [users, clash] = freshServices();
        m_systemProxy.clearDelay = 5s;
        const auto restore = qScopeGuard([this] { m_systemProxy.clearDelay = 0ms; });

        QVERIFY(!signIn(*users, *clash, QString::fromLatin1(DemoPanel::demoEmail)).isEmpty());
        awaitTask(clash->setSystemProxy());
        QVERIFY(clash->systemProxyEnabled());
        QVERIFY(m_systemProxy.active.contains(ProxyKind::http));

        QCOMPARE(awaitTask(users->logout(), 30s), true);
        QVERIFY(!signIn(*users, *clash, QString::fromLatin1(DemoPanel::secondEmail)).isEmpty());
        awaitTask(clash->setSystemProxy());
        QVERIFY(clash->systemProxyEnabled());
        // Whatever clear was still on its way has landed by now.
        QTRY_COMPARE_WITH_TIMEOUT(m_systemProxy.pendingClears, 0, 20000);
        QVERIFY(m_systemProxy.active.contains(ProxyKind::http));
        QVERIFY(m_systemProxy.active.contains(ProxyKind::https));
        QVERIFY(clash->systemProxyEnabled());
        QVERIFY(clash->holdsLock());
    }

    // The power button pressed just before sign-out: the set lands while the close runs.
    void aSetUnderWayAtSignOutIsTakenBack()
    {
        const auto [users, clash] = freshServices();
        m_systemProxy.setDelay = 1s;
        const auto restore = qScopeGuard([this] { m_systemProxy.setDelay = 0ms; });

        QVERIFY(!signIn(*users, *clash, QString::fromLatin1(DemoPanel::demoEmail)).isEmpty());
        auto setting = clash->setSystemProxy();
        QCOMPARE(awaitTask(users->logout(), 30s), true);
        awaitTask(std::move(setting));
        QVERIFY(!m_systemProxy.sets.isEmpty());
        QVERIFY2(m_systemProxy.active.isEmpty(), "the desktop still points at a signed-out core");
    }

private:
    struct Services {
        UserService *users;
        ClashService *clash;
    };
    // The services a sign-in needs, in a registry of their own.
    Services freshServices()
    {
        auto &registry = ServiceRegistry::instance();
        registry.reset();
        auto *cache = registry.put(std::make_unique<SubscriptionCacheService>(SettingsStore::instance()));
        auto *users = registry.put(std::make_unique<UserService>(
            *cache, SettingsStore::instance(), m_protection, UserService::Timing{10ms, 10ms, 5000ms}));
        auto *clash = registry.put(std::make_unique<ClashService>(*cache, test::clashOptions(QString())));
        return {users, clash};
    }

    // Signs in and starts the core service as the login page's hand-over does, then runs the
    // daemon's cache-first start. Gives the access token, empty when the sign-in failed.
    QString signIn(UserService &users, ClashService &clash, const QString &email)
    {
        const LoginResult result =
            awaitTask(users.login(email, QString::fromLatin1(DemoPanel::demoPassword)));
        if (!result.isSuccess)
            return QString();
        awaitTask(users.init());
        awaitTask(clash.init());
        awaitTask(clash.loadProxiesFromCacheFirst());
        return users.getToken().value_or(QString());
    }

    bool storageReported(const QString &token) const
    {
        for (const auto &request : m_demo.requests())
            if (request.path == "/__demo/storage-report" &&
                QJsonDocument::fromJson(QByteArray::fromStdString(request.body))
                        .object()
                        .value(u"authorization"_s)
                        .toString() == token)
                return true;
        return false;
    }

    DemoPanel m_demo;
    bool m_realEngine = false;
    DataProtection m_protection;
    test::FakeSystemProxy m_systemProxy;
    test::SecretServiceDaemon m_keyring;
};

TAVREN_PRIVATE_SESSION_TEST_MAIN(SignOutTest)
#include "test_sign_out.moc"
