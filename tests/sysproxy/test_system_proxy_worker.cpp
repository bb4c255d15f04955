// The system-proxy facility's operations leave the GUI thread free: every call into the store
// happens while the event loop keeps turning, the journal is on disk before the first change,
// and operations started together run in the order asked.
#include "platform/system_proxy.h"
#include "platform/system_proxy_backend.h"
#include "support/coro_test.h"

#include <QAtomicInt>
#include <QFile>
#include <QJsonDocument>
#include <QMutex>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace tavren;
using tavren::test::awaitTask;

namespace {

// A store whose every call waits until the GUI thread's event loop has turned once more: a
// call made on the GUI thread itself waits in vain and is counted as blocking.
class LoopCheckingStore final : public SystemProxyBackend {
public:
    explicit LoopCheckingStore(QString journalPath) : m_journalPath(std::move(journalPath)) {}

    // No store of this name exists: a guardian left behind can never touch a real one.
    QString name() const override { return u"loop-check"_s; }
    QJsonObject snapshot() override
    {
        waitForLoop(u"snapshot"_s);
        return QJsonObject(); // nothing set before: a clear switches ours off
    }
    void apply(const ProxyEndpoints &endpoints) override
    {
        // The journal names what is about to be set before the store changes.
        const QJsonObject journal = QJsonDocument::fromJson([this] {
                                        QFile file(m_journalPath);
                                        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
                                    }())
                                        .object();
        const QJsonObject ours = journal.value(u"ours"_s).toObject();
        bool journaled = true;
        for (auto it = endpoints.cbegin(); it != endpoints.cend(); ++it)
            journaled = journaled &&
                        ours.value(proxyKindName(it.key())).toObject().value(u"port"_s).toInt() == it->port;
        waitForLoop(journaled ? u"apply"_s : u"apply before the journal"_s);
        QMutexLocker lock(&m_mutex);
        m_current = endpoints;
    }
    bool pointsAt(const ProxyEndpoints &endpoints) override
    {
        waitForLoop(u"pointsAt"_s);
        QMutexLocker lock(&m_mutex);
        return !endpoints.isEmpty() && m_current == endpoints;
    }
    void restore(const QJsonObject &) override
    {
        waitForLoop(u"restore"_s);
        QMutexLocker lock(&m_mutex);
        m_current.clear();
    }
    void switchOff() override
    {
        waitForLoop(u"switchOff"_s);
        QMutexLocker lock(&m_mutex);
        m_current.clear();
    }

    // Called by the GUI thread's timer: lets a waiting call go on.
    void loopTurned()
    {
        if (m_waiting.testAndSetOrdered(1, 0))
            m_turn.release();
    }
    QStringList calls() const
    {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }
    QStringList blocking() const
    {
        QMutexLocker lock(&m_mutex);
        return m_blocking;
    }
    ProxyEndpoints current() const
    {
        QMutexLocker lock(&m_mutex);
        return m_current;
    }

private:
    void waitForLoop(const QString &call)
    {
        {
            QMutexLocker lock(&m_mutex);
            m_calls.append(call);
        }
        m_waiting.storeRelease(1);
        if (!m_turn.tryAcquire(1, 3000)) {
            m_waiting.storeRelease(0);
            QMutexLocker lock(&m_mutex);
            m_blocking.append(call);
        }
    }

    QString m_journalPath;
    mutable QMutex m_mutex;
    QStringList m_calls;
    QStringList m_blocking;
    ProxyEndpoints m_current;
    QAtomicInt m_waiting;
    QSemaphore m_turn;
};

} // namespace

class SystemProxyWorkerTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<JournaledSystemProxy> m_proxy;
    LoopCheckingStore *m_store = nullptr;
    QTimer m_turns;

private slots:
    void init()
    {
        const QString journal = m_dir.filePath(u"journal.json"_s);
        QFile::remove(journal);
        auto store = std::make_unique<LoopCheckingStore>(journal);
        m_store = store.get();
        m_proxy = std::make_unique<JournaledSystemProxy>(std::move(store), QString(), journal);
        m_proxy->setGuardianProgram(qEnvironmentVariable("TAVREN_SYSPROXY_DRIVER"));
        m_turns.setInterval(5);
        m_turns.callOnTimeout([this] { m_store->loopTurned(); });
        m_turns.start();
    }
    void cleanup()
    {
        // The guardian gets its goodbye.
        awaitTask(m_proxy->clearProxy());
        m_turns.stop();
        m_turns.disconnect();
        m_proxy.reset();
    }

    void storeCallsLeaveTheEventLoopFree_data()
    {
        QTest::addColumn<bool>("clear");
        QTest::newRow("set") << false;
        QTest::newRow("set and clear") << true;
    }
    void storeCallsLeaveTheEventLoopFree()
    {
        QFETCH(bool, clear);
        awaitTask(m_proxy->setProxy(ProxyKind::http, u"127.0.0.1"_s, 7896));
        QVERIFY(m_store->calls().contains(u"apply"_s));
        QVERIFY(m_proxy->guardianProcessId() > 0);
        if (clear) {
            awaitTask(m_proxy->clearProxy());
            QVERIFY(m_store->current().isEmpty());
            QVERIFY(!QFile::exists(m_proxy->journalPath()));
        }
        QVERIFY2(m_store->blocking().isEmpty(), qPrintable(u"called while the event loop stood still: "_s +
                                                           m_store->blocking().join(u", "_s)));
        QVERIFY2(!m_store->calls().contains(u"apply before the journal"_s),
                 qPrintable(m_store->calls().join(u", "_s)));
    }

    void operationsRunInTheOrderAsked()
    {
        // Started together, as a quick on and off of the power button does.
        auto http = m_proxy->setProxy(ProxyKind::http, u"127.0.0.1"_s, 7896);
        auto https = m_proxy->setProxy(ProxyKind::https, u"127.0.0.1"_s, 7896);
        auto off = m_proxy->clearProxy();
        awaitTask(std::move(http));
        awaitTask(std::move(https));
        awaitTask(std::move(off));
        QVERIFY(m_store->current().isEmpty());
        QVERIFY(!QFile::exists(m_proxy->journalPath()));
        const QStringList calls = m_store->calls();
        QCOMPARE(calls.count(u"apply"_s), 2);
        QVERIFY(calls.lastIndexOf(u"apply"_s) < calls.lastIndexOf(u"switchOff"_s));
        QVERIFY2(m_store->blocking().isEmpty(), qPrintable(m_store->blocking().join(u", "_s)));
    }
};

QTEST_GUILESS_MAIN(SystemProxyWorkerTest)
#include "test_system_proxy_worker.moc"
