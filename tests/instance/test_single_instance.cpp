// The real client started several times in one private session (its own runtime, home and data
// folders): the second start shows the first one's window and ends with 0; helper processes are
// not instances; a killed instance does not block the next start.
#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

    // runtime: the session's runtime folder; empty leaves it unset, with `temporary` as TMPDIR.
    std::unique_ptr<QProcess> start(const QStringList &arguments = {}, const QString &temporary = {})
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (temporary.isEmpty()) {
            env.insert(u"XDG_RUNTIME_DIR"_s, m_runtime);
        } else {
            env.remove(u"XDG_RUNTIME_DIR"_s);
            env.insert(u"TMPDIR"_s, temporary);
        }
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
    bool askToShow(const QString &path = {}) const
    {
        QLocalSocket socket;
        socket.connectToServer(path.isEmpty() ? socketPath() : path);
        if (!socket.waitForConnected(1000))
            return false;
        socket.write("show\n");
        socket.waitForBytesWritten(1000);
        for (int i = 0; i < 20 && !socket.canReadLine(); ++i)
            socket.waitForReadyRead(250);
        return socket.readLine() == "shown\n";
    }

    // Waits (with a deadline) until an instance answers on the socket.
    bool waitForInstance(const QString &path = {}) const
    {
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired()) {
            if (askToShow(path))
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

    void aConnectionThatNeverSendsALineIsDropped()
    {
        auto first = start();
        QVERIFY(first->waitForStarted(10000));
        QVERIFY(waitForInstance());
        QLocalSocket silent;
        silent.connectToServer(socketPath());
        QVERIFY(silent.waitForConnected(1000));
        silent.write("sh"); // never the end of the line
        silent.waitForBytesWritten(1000);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(silent.state() == QLocalSocket::UnconnectedState || silent.waitForDisconnected(15000));
        qInfo("dropped after %lld ms", qint64(clock.elapsed()));
        QVERIFY(askToShow());
        stop(*first);
    }

    // No session runtime folder: the temporary folder is shared with other users, who may have
    // put things there first.
    void withoutARuntimeFolder_data()
    {
        QTest::addColumn<QString>("prepared");
        QTest::newRow("another user's lock in the temporary folder") << u"foreign lock"_s;
        QTest::newRow("our folder's name taken by an open folder") << u"open folder"_s;
        QTest::newRow("our folder's name taken by a link") << u"link"_s;
        QTest::newRow("nothing there") << u"nothing"_s;
    }
    void withoutARuntimeFolder()
    {
        QFETCH(QString, prepared);
        QTemporaryDir temporary;
        QVERIFY(temporary.isValid());
        const QString tmp = temporary.path();
        const QString ours = tmp + u"/tavrenpro-"_s + QString::number(::geteuid());
        // Qt's own fallback folder cannot be made (a file has its name), as when another user owns it.
        const passwd *user = ::getpwuid(::geteuid());
        QVERIFY(user);
        QFile blocker(tmp + u"/runtime-"_s + QString::fromLocal8Bit(user->pw_name));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // Someone else's lock, held, where the shared folder would put ours.
        const int foreign = ::open(QFile::encodeName(tmp + u"/tavrenpro.lock"_s).constData(), O_RDWR | O_CREAT, 0644);
        QVERIFY(foreign >= 0);
        QCOMPARE(::flock(foreign, LOCK_EX | LOCK_NB), 0);
        if (prepared == u"open folder"_s) {
            QVERIFY(QDir().mkdir(ours));
            QVERIFY(::chmod(QFile::encodeName(ours).constData(), 0777) == 0);
        } else if (prepared == u"link"_s) {
            QVERIFY(QDir().mkdir(tmp + u"/elsewhere"_s));
            QVERIFY(::chmod(QFile::encodeName(tmp + u"/elsewhere"_s).constData(), 0700) == 0);
            QVERIFY(QFile::link(tmp + u"/elsewhere"_s, ours));
        }

        auto first = start({}, tmp);
        QVERIFY(first->waitForStarted(10000));
        if (prepared == u"foreign lock"_s || prepared == u"nothing"_s) {
            // Our own private folder is made and used.
            QVERIFY(waitForInstance(ours + u"/tavrenpro.sock"_s));
            struct stat info {};
            QCOMPARE(::lstat(QFile::encodeName(ours).constData(), &info), 0);
            QCOMPARE(int(info.st_mode & 0777), 0700);
            QCOMPARE(info.st_uid, ::geteuid());
            // And it is the instance: a second start shows it.
            auto second = start({}, tmp);
            QVERIFY(second->waitForFinished(60000));
            QVERIFY(second->readAllStandardOutput().contains("already running: its window was shown"));
        } else {
            // Refused: the client runs without claiming anything there.
            QTest::qWait(3000);
            QCOMPARE(first->state(), QProcess::Running);
            QVERIFY(!QFile::exists(ours + u"/tavrenpro.lock"_s));
            QVERIFY(!QFile::exists(tmp + u"/elsewhere/tavrenpro.lock"_s));
        }
        QCOMPARE(first->state(), QProcess::Running);
        const QByteArray output = first->readAllStandardOutput();
        QVERIFY2(!output.contains("already running"), output.constData());
        if (prepared == u"open folder"_s || prepared == u"link"_s)
            QVERIFY2(output.contains("single instance: not using"), output.constData());
        stop(*first);
        ::close(foreign);
    }
};

} // namespace

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "test_single_instance.moc"
