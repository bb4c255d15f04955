// Helper processes of the client (the system-proxy guardian, a web view window) next to the real
// core: they hold none of the core's sockets, and switching the core back right after works.
#include "clash_fixture.h"
#include "platform/system_proxy_backend.h"
#include "platform/webview_window.h"
#include "runtime/settings_store.h"
#include "service/subscription_cache_service.h"
#include "support/coro_test.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace tavren;
using tavren::test::awaitTask;

namespace {
QString binaryDir()
{
    return qEnvironmentVariable("TAVREN_BINARY_DIR");
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// "socket:[inode]" of every descriptor of a process.
QSet<QString> socketsOf(qint64 pid)
{
    QSet<QString> found;
    const QString folder = u"/proc/%1/fd"_s.arg(pid);
    for (const QString &name : QDir(folder).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[256] = {};
        const ssize_t n = ::readlink(QFile::encodeName(folder + u'/' + name).constData(), target, sizeof target - 1);
        if (n > 0 && QByteArray(target, int(n)).startsWith("socket:"))
            found.insert(QString::fromLatin1(target, int(n)));
    }
    return found;
}

// Every listening TCP socket of the system (this network namespace), as "socket:[inode]".
QSet<QString> listeners()
{
    QSet<QString> found;
    for (const QString &table : {u"/proc/net/tcp"_s, u"/proc/net/tcp6"_s}) {
        for (const QByteArray &line : readFile(table).split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 9 && fields.at(3) == "0A")
                found.insert(u"socket:["_s + QString::fromLatin1(fields.at(9)) + u"]"_s);
        }
    }
    return found;
}

bool alive(qint64 pid)
{
    return pid > 0 && QFile::exists(u"/proc/%1"_s.arg(pid));
}
} // namespace

class ClashChildrenTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The guardian's store: a kioslaverc of our own, never the developer's.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath(u"config"_s)));
        QVERIFY(QDir().mkpath(m_dir.filePath(u"config"_s)));
        SettingsStore::instance().open(m_dir.filePath(u"settings.json"_s));
        m_cache = std::make_unique<SubscriptionCacheService>(SettingsStore::instance());
        SystemProxy::setInstance(&m_systemProxy);
    }
    void cleanupTestCase() { SystemProxy::setInstance(nullptr); }

    void helpersHoldNothingOfTheCore()
    {
        QTemporaryDir support;
        ClashService service(*m_cache, test::clashOptions(support.path()));
        awaitTask(service.init());
        // The client's own kept-alive connection to the control interface.
        QFile other(QDir(service.clashDirectory()).filePath(u"other.yaml"_s));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write("mode: global\nrules:\n  - MATCH,DIRECT\n");
        other.close();
        QVERIFY(awaitTask(service.changeYamlByName(u"other"_s)));
        const QSet<QString> ours = socketsOf(QCoreApplication::applicationPid());
        const QSet<QString> listening = listeners() & ours;
        QVERIFY2(listening.size() >= 2, "the core's listeners (mixed port, control interface) are ours");

        // The guardian, as the system proxy starts it.
        auto backend = makeSystemProxyBackend(u"kde"_s);
        QVERIFY(backend);
        JournaledSystemProxy proxy(std::move(backend), QString(), m_dir.filePath(u"journal.json"_s));
        proxy.setGuardianProgram(binaryDir() + u"/bin/tavren-pro"_s);
        proxy.setProxyNow(ProxyKind::http, u"127.0.0.1"_s, 7896);
        QList<QPair<QString, qint64>> helpers{{u"guardian"_s, proxy.guardianProcessId()}};

        // A web view window, when this build and machine can show one.
        auto &windows = WebViewWindows::instance();
        windows.setProgram(binaryDir() + u"/bin/tavren-pro"_s);
        windows.setBrowserOpener([](const QUrl &) {});
        int window = 0;
        if (windows.isAvailable() && !qEnvironmentVariableIsEmpty("DISPLAY")) {
            qputenv("QT_QPA_PLATFORM", "xcb"); // the child draws on the display
            WebViewWindowOptions options;
            options.url = QUrl(u"http://127.0.0.1:9/"_s);
            options.profileFolder = m_dir.filePath(u"profile"_s);
            window = windows.open(options);
            qputenv("QT_QPA_PLATFORM", "offscreen");
            const qint64 pid = windows.processId(window);
            // Looked at once it runs the client's program (before that it is a copy of this process).
            QTRY_VERIFY_WITH_TIMEOUT(readFile(u"/proc/%1/cmdline"_s.arg(pid)).contains("--webview-window"), 10000);
            helpers.append({u"web view"_s, pid});
        } else {
            qWarning("no web view window here (engine not built or no display): the guardian only");
        }

        for (const auto &[what, pid] : helpers) {
            QVERIFY2(alive(pid), qPrintable(what));
            const QSet<QString> theirs = socketsOf(pid);
            QVERIFY2(alive(pid), qPrintable(what + u" ended before it was looked at"_s));
            const QSet<QString> shared = theirs & ours;
            QVERIFY2(shared.isEmpty(), qPrintable(what + u" holds sockets of the client: "_s +
                                                  QStringList(shared.begin(), shared.end()).join(u' ')));
            QVERIFY2((theirs & listeners()).isEmpty(), qPrintable(what + u" holds a listener"_s));
        }

        // Sign-out's step right after: the core switches back.
        QVERIFY(awaitTask(service.changeYamlByName(u"config"_s), std::chrono::seconds(10)));
        QCOMPARE(service.currentYaml(), u"config.yaml"_s);

        proxy.clearProxyNow();
        if (window)
            windows.closeAll();
        for (const auto &[what, pid] : helpers)
            QTRY_VERIFY_WITH_TIMEOUT(!alive(pid) || readFile(u"/proc/%1/stat"_s.arg(pid)).contains(") Z"), 20000);
    }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<SubscriptionCacheService> m_cache;
    test::FakeSystemProxy m_systemProxy;
};

QTEST_GUILESS_MAIN(ClashChildrenTest)
#include "test_clash_children.moc"
