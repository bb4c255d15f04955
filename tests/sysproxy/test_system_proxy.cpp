// The system-proxy facility against the real stores, in a private session: GSettings through
// dconf on a private bus, kioslaverc in a temporary config folder. A driver stands in for the
// client and is killed; the guardian is that same executable, as in the client.
#include "private_session.h"

#include "platform/system_proxy.h"
#include "platform/system_proxy_backend.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QtTest>

#undef signals
#include <gio/gio.h>
// GLib's D-Bus introspection headers have a struct member named signals, which Qt's macro of that
// name would break. So the macro is dropped before gio.h and put back here for the Qt code below.
#define signals Q_SIGNALS

#include <csignal>
#include <sys/types.h>

using namespace Qt::StringLiterals;
using namespace tavren;

namespace {

// state() compares the whole text for KDE, so the comment line, the blank lines and the
// neighbouring groups have to come back byte for byte along with the proxy keys.
const QByteArray kKdeUserFile = "[General]\nColorScheme=BreezeDark\n\n"
                                "[Proxy Settings]\n"
                                "# set by the user\n"
                                "ProxyType=1\n"
                                "httpProxy=http://10.1.2.3 3128\n"
                                "httpsProxy=http://10.1.2.3 3128\n"
                                "NoProxyFor=corp.example\n\n"
                                "[Other]\nKey=value\n";

// The defaults double as the answer when httpProxy() finds no entry: off, empty host, port 0.
struct HttpProxy {
    bool on = false;
    QString host;
    int port = 0;
};

QString kioslaverc()
{
    // Without XDG_CONFIG_HOME this would name a file in the root folder, so the variable has to be
    // set before the first KDE row runs.
    return qEnvironmentVariable("XDG_CONFIG_HOME") + u"/kioslaverc"_s;
}

// A missing or unreadable file gives the same empty result as an empty one. With nothing set on
// KDE, the expected state is therefore an empty string, and a file that is absent again matches
// it.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces the whole content. The QFile goes out of scope on return and flushes then, so another
// process started or asked afterwards reads the complete text.
void writeFile(const QString &path, const QByteArray &text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// Gone, or ended and not yet reaped by its parent (the driver runs no event loop).
bool processGone(qint64 pid)
{
    // Signal 0 delivers nothing and just asks whether the pid exists. The test for pid <= 0 has to
    // come first, because kill() takes 0 and negative numbers as process groups. 0 is also what
    // toLongLong() yields for an answer that is not a number.
    if (pid <= 0 || ::kill(pid_t(pid), 0) != 0)
        return true;
    const QByteArray stat = readFile(u"/proc/"_s + QString::number(pid) + u"/stat"_s);
    // The line reads "4242 (name) S 1 ...", and the name may itself contain spaces or brackets.
    // The search runs from the end, so for "4242 (a) b) Z 1" it finds the bracket that closes the
    // name, and the state letter stands two characters further on.
    const qsizetype close = stat.lastIndexOf(')');
    // No bracket means the read came back empty, as when the process vanished between kill() and
    // opening the file; that counts as gone too.
    return close < 0 || stat.mid(close + 2, 1) == "Z";
}

// Polls about every 20 ms. The condition is tested before the deadline is looked at, so it is
// evaluated at least once, and one that comes true during the last sleep still counts.
template <class Condition> bool waitFor(Condition condition, int milliseconds = 15000)
{
    const QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // Queued D-Bus signals are delivered here. Without this call a condition on m_kdeSignals
        // could not come true, since the test function itself does not return to an event loop.
        QCoreApplication::processEvents();
        QThread::msleep(20);
    }
    return true;
}

// The client stand-in, driven line by line.
class Driver {
public:
    // The desktop name goes into the child's environment alone; the test process keeps its own. A
    // driver that fails to start shows up at the first command(), which then returns an empty
    // string instead of "ok".
    explicit Driver(const QString &desktop)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_CURRENT_DESKTOP"_s, desktop);
        m_process.setProcessEnvironment(environment);
        // Standard error goes to the test's own output, which leaves standard output to the
        // answers command() reads.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(qEnvironmentVariable("TAVREN_SYSPROXY_DRIVER"), QStringList());
        m_process.waitForStarted(10000);
    }
    // A failed check returns from the test function at once, so this is what ends the child on
    // that path. After kill9() or a completed exitCleanly() the process is no longer running and
    // nothing happens here.
    ~Driver()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // Strictly one line out and one line back. An answer left unread would be taken for the reply
    // to the next command, so even callers that don't need the reply have to go through here.
    QString command(const QString &line)
    {
        m_process.write((line + u'\n').toUtf8());
        m_process.waitForBytesWritten(5000);
        const QDeadlineTimer deadline(20000);
        // canReadLine() is asked first, so an answer already buffered is used even if the process
        // has ended since. The 200 ms slices let the deadline and the process state be looked at
        // again while waiting.
        while (!m_process.canReadLine() && !deadline.hasExpired() && m_process.state() == QProcess::Running)
            m_process.waitForReadyRead(200);
        // The line end is trimmed off, so callers can compare with a bare "ok". On a timeout or a
        // dead driver with nothing buffered the result is empty and matches no expected answer.
        return QString::fromUtf8(m_process.readLine()).trimmed();
    }
    qint64 pid() const { return m_process.processId(); }
    void kill9()
    {
        ::kill(pid_t(m_process.processId()), SIGKILL);
        // Waiting also reaps the child, so its pid does not linger as a zombie and the destructor
        // finds nothing left to kill.
        m_process.waitForFinished(5000);
    }
    // No answer line is read for "exit": the end of the process within 10 seconds, with exit code
    // 0, is the answer.
    bool exitCleanly()
    {
        m_process.write("exit\n");
        return m_process.waitForFinished(10000) && m_process.exitCode() == 0;
    }

private:
    QProcess m_process;
};

} // namespace

// The rows share one session, one store per backend and one journal path. Each test that changes a
// store therefore begins with prepareUser(), then typically records state(), lets a Driver turn
// the proxy on, ends things in some way and compares state() again. Tests that call the facility
// directly do so in this process, beside the driver's.
class TestSystemProxy : public QObject {
    Q_OBJECT

    QProcess m_dconf;
    // Becomes true once dconf's service holds its name on the bus. The three GSettings pointers
    // below are set in that same branch and stay null otherwise.
    bool m_gnome = false;
    QString m_gnomeSkipReason;
    // These three are owned references, released in cleanupTestCase().
    GSettings *m_main = nullptr;
    GSettings *m_http = nullptr;
    GSettings *m_https = nullptr;
    // Grows through the whole run and is not reset between rows, so a test notes the value at its
    // start and looks at the difference.
    int m_kdeSignals = 0;

    QString journalPath() const { return SystemProxyJournal::defaultPath(); }

    void requireBackend(const QString &backend)
    {
        if (backend == u"gnome"_s && !m_gnome)
            QSKIP(qPrintable(m_gnomeSkipReason));
    }

    // The user's own proxy: 10.1.2.3:3128, or nothing ever set.
    void prepareUser(const QString &backend, bool ownProxy)
    {
        // A journal left by a row that failed midway would otherwise be taken for this row's and
        // bring back the wrong values.
        QFile::remove(journalPath());
        if (backend == u"gnome"_s) {
            // A reset removes the user's value instead of writing the default, which is why
            // state() then reports these keys as "default" and can tell unset from set.
            for (const char *key : {"mode", "ignore-hosts", "use-same-proxy"})
                g_settings_reset(m_main, key);
            for (GSettings *child : {m_http, m_https}) {
                g_settings_reset(child, "host");
                g_settings_reset(child, "port");
            }
            if (ownProxy) {
                for (GSettings *child : {m_http, m_https}) {
                    g_settings_set_string(child, "host", "10.1.2.3");
                    g_settings_set_int(child, "port", 3128);
                }
                const char *ignore[] = {"corp.example", nullptr};
                g_settings_set_strv(m_main, "ignore-hosts", ignore);
                // The mode is written after the hosts and ports, so manual mode is not switched on
                // before there is an address to go with it.
                g_settings_set_string(m_main, "mode", "manual");
            }
            // GSettings writes are asynchronous. The driver is a separate process reading through
            // dconf, so without this wait it could save the values from before the reset as the
            // user's own.
            g_settings_sync();
        } else {
            // For KDE, "nothing set" means no file at all, not a file without proxy keys.
            if (ownProxy)
                writeFile(kioslaverc(), kKdeUserFile);
            else
                QFile::remove(kioslaverc());
        }
    }

    // Everything the user could have set, exactly (defaults shown as such).
    QString state(const QString &backend)
    {
        if (backend != u"gnome"_s)
            return QString::fromUtf8(readFile(kioslaverc()));
        QString text;
        const std::pair<GSettings *, const char *> keys[] = {{m_main, "mode"},  {m_main, "ignore-hosts"},
                                                             {m_http, "host"},  {m_http, "port"},
                                                             {m_https, "host"}, {m_https, "port"}};
        for (const auto &[settings, key] : keys) {
            // Returns null when the user has no value for the key, unlike the plain getters, which
            // would hand out the schema's default and hide the difference.
            GVariant *value = g_settings_get_user_value(settings, key);
            if (!value) {
                text += QLatin1String(key) + u"=default;"_s;
                continue;
            }
            // The printed text and the variant both belong to the caller, hence the two releases
            // below.
            gchar *printed = g_variant_print(value, FALSE);
            text += QLatin1String(key) + u'=' + QString::fromUtf8(printed) + u';';
            g_free(printed);
            g_variant_unref(value);
        }
        return text;
    }

    HttpProxy httpProxy(const QString &backend)
    {
        HttpProxy proxy;
        if (backend == u"gnome"_s) {
            gchar *mode = g_settings_get_string(m_main, "mode");
            gchar *host = g_settings_get_string(m_http, "host");
            proxy = {g_strcmp0(mode, "manual") == 0, QString::fromUtf8(host),
                     g_settings_get_int(m_http, "port")};
            g_free(mode);
            g_free(host);
            return proxy;
        }
        const QString text = QString::fromUtf8(readFile(kioslaverc()));
        // The newline in front ties the match to the start of a line, and the one behind keeps a
        // longer value such as 10 from passing as 1.
        proxy.on = text.contains(u"\nProxyType=1\n"_s);
        const qsizetype at = text.indexOf(u"\nhttpProxy=http://"_s);
        if (at >= 0) {
            const QString rest = text.mid(at + 18, text.indexOf(u'\n', at + 1) - at - 18);
            proxy.host = rest.section(u' ', 0, 0);
            proxy.port = rest.section(u' ', 1, 1).toInt();
        }
        return proxy;
    }

    // Changes the HTTP entry and leaves HTTPS and SOCKS pointing at the client. The tests built on
    // it thus demand that one foreign entry is enough to leave the whole state alone.
    void changeBySomeoneElse(const QString &backend)
    {
        if (backend == u"gnome"_s) {
            g_settings_set_string(m_http, "host", "10.9.9.9");
            g_settings_set_int(m_http, "port", 8080);
            g_settings_sync();
        } else {
            QByteArray text = readFile(kioslaverc());
            text.replace("httpProxy=http://127.0.0.1 7896", "httpProxy=http://10.9.9.9 8080");
            writeFile(kioslaverc(), text);
        }
    }

    static QString desktopOf(const QString &backend) { return backend == u"gnome"_s ? u"GNOME"_s : u"KDE"_s; }

    // Three changes in a row, each answered before the next is sent. Since the tests later expect
    // the state from before the first one, the second and third must not replace the saved user
    // values with the client's own. Port 7896 is repeated in the checks and in
    // changeBySomeoneElse().
    void turnOn(Driver &driver)
    {
        QCOMPARE(driver.command(u"set http 127.0.0.1 7896"_s), u"ok"_s);
        QCOMPARE(driver.command(u"set https 127.0.0.1 7896"_s), u"ok"_s);
        QCOMPARE(driver.command(u"set socks 127.0.0.1 12347"_s), u"ok"_s);
    }

public slots:
    // Public on purpose of the framework: Qt Test looks for test functions among the private
    // slots. The count moves when events are processed, which waitFor() does.
    void onKioReparse(const QString &) { ++m_kdeSignals; }

private slots:
    void initTestCase()
    {
        TAVREN_REQUIRE_PRIVATE_SESSION();
        // Same names as the client, so the journal path is the client's.
        QCoreApplication::setOrganizationName(u"com.morvent"_s);
        QCoreApplication::setApplicationName(u"tavrenpro"_s);
        // GSettings picks its backend when the default one is first created, so this has to come
        // before any settings object. Child processes inherit it, as their environments are copied
        // from this one.
        qputenv("GSETTINGS_BACKEND", "dconf");
        // The empty service name accepts the signal from any sender, which is needed because the
        // driver, the guardian and the client each have their own connection to the bus.
        QVERIFY(QDBusConnection::sessionBus().connect(
            QString(), u"/KIO/Scheduler"_s, u"org.kde.KIO.Scheduler"_s, u"reparseSlaveConfiguration"_s, this,
            SLOT(onKioReparse(QString))));

        // dconf's writer on the private bus (the bus activates nothing by itself).
        const QString service = u"/usr/libexec/dconf-service"_s;
        GSettingsSchemaSource *source = g_settings_schema_source_get_default();
        // g_settings_new() aborts the whole process when a schema is missing, so its presence is
        // looked up first. The default source can itself be null when no compiled schemas are
        // found.
        GSettingsSchema *schema =
            source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
        if (!schema) {
            m_gnomeSkipReason = u"gsettings-desktop-schemas is not installed"_s;
        } else if (!QFile::exists(service)) {
            m_gnomeSkipReason = u"dconf-service is not installed"_s;
            g_settings_schema_unref(schema);
        } else {
            g_settings_schema_unref(schema);
            m_dconf.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            m_dconf.start(service, QStringList());
            auto *bus = QDBusConnection::sessionBus().interface();
            // start() returns before the service has claimed its name, and until then writes would
            // have no one to carry them out.
            m_gnome = waitFor([bus] { return bus->isServiceRegistered(u"ca.desrt.dconf"_s).value(); });
            if (m_gnome) {
                m_main = g_settings_new("org.gnome.system.proxy");
                m_http = g_settings_get_child(m_main, "http");
                m_https = g_settings_get_child(m_main, "https");
            } else {
                m_gnomeSkipReason = u"dconf-service did not come up on the private bus"_s;
            }
        }
    }

    void cleanupTestCase()
    {
        // A null m_main means the children were not created either, so one test covers all three.
        if (m_main) {
            g_object_unref(m_http);
            g_object_unref(m_https);
            g_object_unref(m_main);
        }
        if (m_dconf.state() != QProcess::NotRunning) {
            m_dconf.terminate();
            m_dconf.waitForFinished(5000);
        }
    }

    // The user's own settings come back after each way the client can end.
    void userSettingsSurvive_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<bool>("ownProxy");
        QTest::addColumn<QString>("ending");
        // Seven rows for each backend: five endings with the user's own proxy and two with nothing
        // set. The ending is matched by its text in the test, and one without a branch of its own
        // falls into the last else, the restart case.
        for (const QString &backend : {u"gnome"_s, u"kde"_s}) {
            for (const QString &ending : {u"off"_s, u"exit"_s, u"kill client"_s, u"kill both, start again"_s,
                                          u"guardian killed, off"_s}) {
                QTest::addRow("%s, own proxy, %s", qPrintable(backend), qPrintable(ending))
                    << backend << true << ending;
            }
            QTest::addRow("%s, nothing set, off", qPrintable(backend)) << backend << false << u"off"_s;
            QTest::addRow("%s, nothing set, kill client", qPrintable(backend))
                << backend << false << u"kill client"_s;
        }
    }
    void userSettingsSurvive()
    {
        QFETCH(QString, backend);
        QFETCH(bool, ownProxy);
        QFETCH(QString, ending);
        requireBackend(backend);
        prepareUser(backend, ownProxy);
        // Taken after prepareUser() and before the driver starts; this exact text is what every
        // ending has to bring back.
        const QString before = state(backend);
        const int signalsBefore = m_kdeSignals;

        Driver driver(desktopOf(backend));
        turnOn(driver);
        const HttpProxy on = httpProxy(backend);
        QVERIFY(on.on);
        QCOMPARE(on.host, u"127.0.0.1"_s);
        QCOMPARE(on.port, 7896);
        QVERIFY(QFile::exists(journalPath()));
        // All the masked bits must be clear: a mode of 0600 passes, while 0640 or 0700 would fail.
        QCOMPARE(QFile::permissions(journalPath()) & (QFile::ReadGroup | QFile::WriteGroup |
                                                      QFile::ReadOther | QFile::WriteOther | QFile::ExeOwner),
                 QFile::Permissions());
        const qint64 guardian = driver.command(u"guardian"_s).toLongLong();
        // Checked before the pid goes to kill(), where 0 would mean the test's own process group.
        QVERIFY(guardian > 0);
        if (backend == u"kde"_s)
            QVERIFY(waitFor([&] { return m_kdeSignals > signalsBefore; }));

        if (ending == u"guardian killed, off"_s) {
            // The goodbye then goes to a closed pipe: the client must carry on regardless.
            ::kill(pid_t(guardian), SIGKILL);
            QVERIFY(waitFor([&] { return processGone(guardian); }));
            QCOMPARE(driver.command(u"clear"_s), u"ok"_s);
            QCOMPARE(state(backend), before);
            QVERIFY(driver.exitCleanly());
        } else if (ending == u"off"_s || ending == u"exit"_s) {
            // In the "off" row the driver is still running while the guardian is awaited below, so
            // the guardian has to end because of the clear and not because its client went away.
            QCOMPARE(driver.command(u"clear"_s), u"ok"_s);
            QCOMPARE(state(backend), before);
            if (ending == u"exit"_s)
                QVERIFY(driver.exitCleanly());
            // Told goodbye, the guardian ends without touching anything.
            QVERIFY(waitFor([&] { return processGone(guardian); }));
            QCOMPARE(state(backend), before);
        } else if (ending == u"kill client"_s) {
            QElapsedTimer clock;
            clock.start();
            driver.kill9();
            // The guardian works on its own once the client is dead, so the state is polled until
            // it equals the saved text.
            QVERIFY2(waitFor([&] { return state(backend) == before; }), qPrintable(state(backend)));
            qInfo("guardian restored the settings %lld ms after the kill", qint64(clock.elapsed()));
            QVERIFY(waitFor([&] { return processGone(guardian); }));
        } else {
            ::kill(pid_t(guardian), SIGKILL);
            // The guardian has to be killed first, as above. In the other order it would start
            // restoring, as in the "kill client" row, and nothing would be left for the new start
            // to do.
            driver.kill9();
            QVERIFY(waitFor([&] { return processGone(guardian); }));
            // Confirms that neither process managed to restore, so whatever comes back below is
            // the new client's work.
            QVERIFY(httpProxy(backend).on);
            // A new start, signed out: the entry restores before any screen.
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(u"XDG_CURRENT_DESKTOP"_s, desktopOf(backend));
            environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
            QProcess client;
            client.setProcessEnvironment(environment);
            client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            client.setStandardOutputFile(QProcess::nullDevice());
            client.start(qEnvironmentVariable("TAVREN_HOST"), QStringList());
            QVERIFY(client.waitForStarted(10000));
            // The result is kept instead of checked at once, because a failing check would return
            // before the client is killed. Both the settings and the removal of the journal are
            // required.
            const bool restored =
                waitFor([&] { return state(backend) == before && !QFile::exists(journalPath()); }, 30000);
            client.kill();
            client.waitForFinished(5000);
            QVERIFY2(restored, qPrintable(state(backend)));
        }
        QVERIFY(!QFile::exists(journalPath()));
        // The signal count is compared with the one noted at the start of the row. Signals may
        // still be on their way when the settings are already right, so this waits too.
        if (backend == u"kde"_s && ending != u"kill both, start again"_s)
            QVERIFY(waitFor([&] { return m_kdeSignals >= signalsBefore + 2; }));
    }

    // What someone else set while we were on stays.
    void changedBySomeoneElseIsLeftAlone_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<bool>("kill");
        QTest::newRow("gnome, clear") << u"gnome"_s << false;
        QTest::newRow("gnome, guardian") << u"gnome"_s << true;
        QTest::newRow("kde, clear") << u"kde"_s << false;
    }
    void changedBySomeoneElseIsLeftAlone()
    {
        QFETCH(QString, backend);
        QFETCH(bool, kill);
        requireBackend(backend);
        prepareUser(backend, true);
        Driver driver(desktopOf(backend));
        turnOn(driver);
        const qint64 guardian = driver.command(u"guardian"_s).toLongLong();
        changeBySomeoneElse(backend);
        // Recorded after the foreign change, so it holds the mix of the other program's HTTP entry
        // and the client's remaining ones.
        const QString theirs = state(backend);
        if (kill) {
            driver.kill9();
            // Once the guardian has ended it can make no further change, so comparing the state
            // after this point is conclusive.
            QVERIFY(waitFor([&] { return processGone(guardian); }));
        } else {
            QCOMPARE(driver.command(u"clear"_s), u"ok"_s);
        }
        QCOMPARE(state(backend), theirs);
        QCOMPARE(httpProxy(backend).host, u"10.9.9.9"_s);
        // The journal goes even though nothing was restored; otherwise a later start would find it
        // and judge the same values again.
        QVERIFY(!QFile::exists(journalPath()));
    }

    // A journal is a file anyone with the user's rights may have edited: values the store could not
    // hold are refused with a log line, and our proxy is switched off instead.
    void tamperedJournalIsRefused_data()
    {
        // Values are written the way each store's journal holds them: plain text for KDE and
        // GVariant text for GNOME, which is why GNOME strings carry inner quotes and 70000, above
        // the largest port 65535, does not.
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("kde, newline in a saved value")
            << u"kde"_s << u"httpProxy"_s << u"http://10.1.2.3 3128\n[Injected]\nevil=1"_s;
        QTest::newRow("kde, carriage return in the type") << u"kde"_s << u"ProxyType"_s << u"1\r[Injected]"_s;
        QTest::newRow("gnome, unknown mode") << u"gnome"_s << u"mode"_s << u"'bogus'"_s;
        QTest::newRow("gnome, port out of range") << u"gnome"_s << u"http/port"_s << u"70000"_s;
        QTest::newRow("gnome, host with a newline") << u"gnome"_s << u"http/host"_s << u"'10.1.2.3\nx'"_s;
    }
    void tamperedJournalIsRefused()
    {
        QFETCH(QString, backend);
        QFETCH(QString, key);
        QFETCH(QString, value);
        requireBackend(backend);
        prepareUser(backend, true);
        {
            // The inner block ends the driver before the journal is edited. With both processes
            // killed, the client's proxy and its journal stay behind.
            Driver driver(desktopOf(backend));
            turnOn(driver);
            const qint64 guardian = driver.command(u"guardian"_s).toLongLong();
            ::kill(pid_t(guardian), SIGKILL);
            driver.kill9();
            QVERIFY(waitFor([&] { return processGone(guardian); }));
        }
        QVERIFY(httpProxy(backend).on);
        QJsonObject root = QJsonDocument::fromJson(readFile(journalPath())).object();
        QJsonObject previous = root.value(u"previous"_s).toObject();
        // Makes sure the row's key is one the journal really holds; otherwise the insert would add
        // an unrelated entry and the test would prove nothing.
        QVERIFY(previous.contains(key));
        previous.insert(key, value);
        // toObject() returned a copy, so the edited object has to be put back into the root before
        // writing.
        root.insert(u"previous"_s, previous);
        writeFile(journalPath(), QJsonDocument(root).toJson());

        auto facility = makeSystemProxyBackend(backend);
        QVERIFY(facility);
        QString outcome;
        try {
            outcome = settleSystemProxyUnlessOwned(journalPath(), facility.get(), 0);
        } catch (const std::exception &e) {
            QFAIL(e.what());
        }
        // The refusal is reported in the returned text and not by an exception, which would fail
        // the test above.
        QVERIFY2(outcome.contains(u"refused"_s), qPrintable(outcome));
        QVERIFY(!httpProxy(backend).on);
        QVERIFY(!QFile::exists(journalPath()));
        if (backend == u"kde"_s) {
            const QByteArray text = readFile(kioslaverc());
            QVERIFY2(!text.contains("Injected") && !text.contains("evil"), text.constData());
            QVERIFY(text.contains("[Other]\nKey=value")); // the rest of the file stays
        } else {
            QVERIFY(!state(backend).contains(u"bogus"_s));
        }
    }

    void unusableValuesAreRefused_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("address") << u"127.0.0.1"_s << true;
        QTest::newRow("name") << u"proxy.corp.example"_s << true;
        QTest::newRow("IPv6") << u"::1"_s << true;
        QTest::newRow("IPv6 in brackets") << u"[::1]"_s << true;
        QTest::newRow("newline") << u"127.0.0.1\nx"_s << false;
        QTest::newRow("space and port") << u"127.0.0.1 7896"_s << false;
        QTest::newRow("semicolon list") << u"a;http=b"_s << false;
        QTest::newRow("empty") << QString() << false;
    }
    void unusableValuesAreRefused()
    {
        QFETCH(QString, host);
        QFETCH(bool, accepted);
        // The port 7896 is valid, so the host alone decides and both checks have to agree on it.
        QCOMPARE(proxyHostAcceptable(host), accepted);
        QCOMPARE(proxyEndpointAcceptable({host, 7896}), accepted);
        // 0 and 65536 lie just outside the range 1 to 65535. The host is a good one here, so the
        // port alone must cause the refusal.
        QVERIFY(!proxyEndpointAcceptable({u"127.0.0.1"_s, 0}));
        QVERIFY(!proxyEndpointAcceptable({u"127.0.0.1"_s, 65536}));
    }

    // Without a journal, a proxy still pointing at our port is switched off; any other is kept.
    void clearWithoutJournal_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<bool>("ours");
        QTest::newRow("gnome, ours") << u"gnome"_s << true;
        QTest::newRow("gnome, the user's") << u"gnome"_s << false;
        QTest::newRow("kde, ours") << u"kde"_s << true;
        QTest::newRow("kde, the user's") << u"kde"_s << false;
    }
    void clearWithoutJournal()
    {
        QFETCH(QString, backend);
        QFETCH(bool, ours);
        requireBackend(backend);
        prepareUser(backend, true);
        if (ours) {
            Driver driver(desktopOf(backend));
            turnOn(driver);
            const qint64 guardian = driver.command(u"guardian"_s).toLongLong();
            ::kill(pid_t(guardian), SIGKILL);
            driver.kill9();
            QFile::remove(journalPath()); // lost
        }
        // In the rows with the user's proxy this is the untouched setup, and it has to survive the
        // clear exactly.
        const QString before = state(backend);
        auto facility = makeSystemProxyBackend(backend);
        QVERIFY(facility);
        // The proxy object takes over the backend; facility is null from here on.
        JournaledSystemProxy proxy(std::move(facility), QString(), journalPath());
        proxy.clearProxyNow();
        if (ours) {
            // With the journal gone the user's earlier values are unknown, so being switched off
            // is all that can be asked for.
            QVERIFY(!httpProxy(backend).on);
        } else {
            QCOMPARE(state(backend), before);
        }
    }

    // A second start while a client has its proxy on (before any single-instance check) must
    // neither restore nor clear what the running client set.
    void secondCopyLeavesRunningClientAlone_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("gnome") << u"gnome"_s;
        QTest::newRow("kde") << u"kde"_s;
    }
    void secondCopyLeavesRunningClientAlone()
    {
        QFETCH(QString, backend);
        requireBackend(backend);
        prepareUser(backend, true);
        const QString before = state(backend);
        Driver first(desktopOf(backend));
        turnOn(first);
        const QString on = state(backend);

        // Runs in the test's own process, which is not the one that turned the proxy on, and so
        // plays the part of a second start.
        restoreSystemProxyAtStart();
        QCOMPARE(state(backend), on);
        QVERIFY(QFile::exists(journalPath()));
        Driver second(desktopOf(backend));
        // A clear from the second copy is answered with "ok" although it changes nothing, whereas
        // the set below has to be reported as an error.
        QCOMPARE(second.command(u"clear"_s), u"ok"_s);
        QCOMPARE(state(backend), on);
        QVERIFY(second.command(u"set http 127.0.0.1 7896"_s).startsWith(u"error"_s));

        // The first client must still own its journal after all this and be able to bring the
        // user's values back.
        QCOMPARE(first.command(u"clear"_s), u"ok"_s);
        QCOMPARE(state(backend), before);
        QVERIFY(!QFile::exists(journalPath()));
    }

    void realExecutableIsTheGuardian()
    {
        requireBackend(u"gnome"_s);
        prepareUser(u"gnome"_s, true);
        const QString before = state(u"gnome"_s);
        Driver driver(u"GNOME"_s);
        turnOn(driver);
        ::kill(pid_t(driver.command(u"guardian"_s).toLongLong()), SIGKILL);
        driver.kill9();
        QVERIFY(httpProxy(u"gnome"_s).on);

        // The client's own executable in the guardian's argument form, its client already gone.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_CURRENT_DESKTOP"_s, u"GNOME"_s);
        environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        QProcess guardian;
        guardian.setProcessEnvironment(environment);
        guardian.setProcessChannelMode(QProcess::ForwardedChannels);
        guardian.start(qEnvironmentVariable("TAVREN_HOST"),
                       {QLatin1String(kSystemProxyGuardianArgument), journalPath()});
        QVERIFY(guardian.waitForStarted(10000));
        // Closing our end gives the process an end of file on its standard input, as a pipe does
        // when the client holding it has died.
        guardian.closeWriteChannel();
        QVERIFY(guardian.waitForFinished(30000));
        QCOMPARE(guardian.exitCode(), 0);
        QCOMPARE(state(u"gnome"_s), before);
        QVERIFY(!QFile::exists(journalPath()));
    }

    void desktopWithoutStoreSaysSo()
    {
        Driver driver(u"XFCE"_s);
        const QString answer = driver.command(u"set http 127.0.0.1 7896"_s);
        QVERIFY2(answer.startsWith(u"error "_s), qPrintable(answer));
        QVERIFY2(answer.contains(u"XFCE"_s) && answer.contains(u"has no system proxy setting"_s) &&
                     answer.contains(u"127.0.0.1:7896"_s),
                 qPrintable(answer));
        // Clearing succeeds even on a desktop with no store, since there is nothing to undo.
        // prepareUser() is not called here, so the journal check also counts on earlier tests
        // having removed theirs.
        QCOMPARE(driver.command(u"clear"_s), u"ok"_s);
        QVERIFY(!QFile::exists(journalPath()));
    }

    void desktopsByName_data()
    {
        // An empty backend means the desktop has no supported store. The variable can hold a
        // colon-separated list, as in "ubuntu:GNOME", where one known name is enough.
        QTest::addColumn<QString>("desktop");
        QTest::addColumn<QString>("backend");
        QTest::newRow("GNOME") << u"GNOME"_s << u"gnome"_s;
        QTest::newRow("Ubuntu's GNOME") << u"ubuntu:GNOME"_s << u"gnome"_s;
        QTest::newRow("Cinnamon") << u"X-Cinnamon"_s << u"gnome"_s;
        QTest::newRow("Budgie") << u"Budgie:GNOME"_s << u"gnome"_s;
        QTest::newRow("Unity") << u"Unity"_s << u"gnome"_s;
        QTest::newRow("MATE") << u"MATE"_s << u"gnome"_s;
        QTest::newRow("Plasma") << u"KDE"_s << u"kde"_s;
        QTest::newRow("XFCE") << u"XFCE"_s << QString();
        QTest::newRow("LXQt") << u"LXQt"_s << QString();
        QTest::newRow("bare window manager") << QString() << QString();
    }
    void desktopsByName()
    {
        QFETCH(QString, desktop);
        QFETCH(QString, backend);
        const QByteArray saved = qgetenv("XDG_CURRENT_DESKTOP");
        qputenv("XDG_CURRENT_DESKTOP", desktop.toUtf8());
        // With the two other session variables out of the way, XDG_CURRENT_DESKTOP alone can
        // decide the result.
        qunsetenv("XDG_SESSION_DESKTOP");
        qunsetenv("DESKTOP_SESSION");
        const QString found = runningDesktopBackend();
        // Put back before the comparison, because a mismatch returns at once and would leave the
        // row's desktop name set for whatever runs next.
        qputenv("XDG_CURRENT_DESKTOP", saved);
        QCOMPARE(found, backend);
    }
};

// The Q_OBJECT class is defined in a .cpp file, so the moc output has to be included after it for
// its meta-object code to be built.
TAVREN_PRIVATE_SESSION_TEST_MAIN(TestSystemProxy)
#include "test_system_proxy.moc"
