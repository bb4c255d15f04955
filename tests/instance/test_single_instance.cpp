// The real client started several times in one private session (its own runtime, home and data
// folders): the second start shows the first one's window and ends with 0; helper processes are
// not instances; a killed instance does not block the next start.
#include <QDir>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

class SingleInstanceTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    QString m_runtime;

    QString executable() const
    {
        return qEnvironmentVariable("TAVREN_BINARY_DIR") + u"/bin/tavren-pro"_s;
    }

    std::unique_ptr<QProcess> start(const QStringList &arguments = {})
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"XDG_RUNTIME_DIR"_s, m_runtime);
        env.insert(u"HOME"_s, m_root.path() + u"/home"_s);
        env.insert(u"XDG_DATA_HOME"_s, m_root.path() + u"/home/.local/share"_s);
        env.insert(u"XDG_CONFIG_HOME"_s, m_root.path() + u"/home/.config"_s);
        env.insert(u"XDG_CACHE_HOME"_s, m_root.path() + u"/home/.cache"_s);
        // Never the developer's own desktop session.
        env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, u"unix:path="_s + m_root.path() + u"/no-bus"_s);
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::SeparateChannels);
        process->start(executable(), arguments);
        return process;
    }

    QString socketPath() const { return m_runtime + u"/tavrenpro.sock"_s; }

    // Asks whoever listens to show its window; true when it answered.
    bool askToShow() const
    {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (!socket.waitForConnected(1000))
            return false;
        socket.write("show\n");
        socket.waitForBytesWritten(1000);
        for (int i = 0; i < 20 && !socket.canReadLine(); ++i)
            socket.waitForReadyRead(250);
        return socket.readLine() == "shown\n";
    }

    // Waits (with a deadline) until an instance answers on the socket.
    bool waitForInstance() const
    {
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired()) {
            if (askToShow())
                return true;
            QTest::qWait(100);
        }
        return false;
    }

    static void stop(QProcess &process)
    {
        process.kill();
        process.waitForFinished(10000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_runtime = m_root.path() + u"/runtime"_s;
        QVERIFY(QDir().mkpath(m_runtime));
        QFile::setPermissions(m_runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QVERIFY(QFile::exists(executable()));
    }

    void secondStartShowsTheFirst()
    {
        auto first = start();
        QVERIFY(first->waitForStarted(10000));
        QVERIFY(waitForInstance());

        auto second = start();
        QVERIFY(second->waitForFinished(60000));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        QVERIFY2(second->readAllStandardOutput().contains("already running: its window was shown"),
                 "the second start did not reach the first");
        // The first goes on.
        QCOMPARE(first->state(), QProcess::Running);

        // A web view window is a helper of the instance, not a second instance.
        // Its details come through standard input; with that closed at once it ends by itself.
        auto webView = start({u"--webview-window"_s, u"1"_s, u"https://example.invalid/"_s});
        QVERIFY(webView->waitForStarted(10000));
        webView->closeWriteChannel();
        QVERIFY(webView->waitForFinished(60000));
        QVERIFY(!webView->readAllStandardOutput().contains("already running"));
        QCOMPARE(first->state(), QProcess::Running);

        // Nor is the system-proxy guardian: with its pipe closed at once it ends by itself.
        auto guardian = start({u"--system-proxy-guardian"_s, m_root.path() + u"/no-journal.json"_s});
        QVERIFY(guardian->waitForStarted(10000));
        guardian->closeWriteChannel();
        QVERIFY(guardian->waitForFinished(60000));
        QVERIFY(!guardian->readAllStandardOutput().contains("already running"));
        QCOMPARE(first->state(), QProcess::Running);

        stop(*first);
    }

    void killedInstanceDoesNotBlock()
    {
        auto first = start();
        QVERIFY(first->waitForStarted(10000));
        QVERIFY(waitForInstance());
        // kill -9: lock released by the system, socket file left behind.
        stop(*first);
        QVERIFY(QFile::exists(socketPath()));

        auto next = start();
        QVERIFY(next->waitForStarted(10000));
        QVERIFY(waitForInstance());
        QCOMPARE(next->state(), QProcess::Running);
        stop(*next);
    }

    void foreignBytesAreIgnored()
    {
        auto first = start();
        QVERIFY(first->waitForStarted(10000));
        QVERIFY(waitForInstance());
        {
            QLocalSocket socket;
            socket.connectToServer(socketPath());
            QVERIFY(socket.waitForConnected(1000));
            socket.write(QByteArray(4096, 'x'));
            socket.waitForBytesWritten(1000);
            socket.waitForDisconnected(5000);
        }
        QVERIFY(askToShow());
        QCOMPARE(first->state(), QProcess::Running);
        stop(*first);
    }
};

} // namespace

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "test_single_instance.moc"
