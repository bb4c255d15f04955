// A signed-in start from the cache with a subscription of NODES nodes (2,000 unless given), the
// panel unreachable: the time from the splash's start to a usable main screen (shown, with its
// node list and current node), against the sum of the splash's own stage waits
// (300 + 300 + 500 + 300 ms); and every piece of work on the GUI thread over 16 ms meanwhile and
// during the background refresh that follows, each with what it was (the event and its receiver)
// and the client's log lines around it. Each run is a fresh process of the real client (the
// module's entry, as the executable starts it) over a copy of the same prepared data folder.
//
// Release build, under a display, in a network namespace of its own (the core takes its fixed
// ports; the panel's loopback address answers nothing there) and a private D-Bus session with
// an unlocked keyring, as a desktop session has (without one, the token's read waits about 2 s
// for an unlock prompt that nobody can answer):
//   unshare -n sh -c 'ip link set lo up && exec xvfb-run -a dbus-run-session -- sh -c "printf pw |
//     XDG_DATA_HOME=$(mktemp -d) gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null &&
//     sleep 1 && exec build/release/bin/bench_start_main [RUNS] [NODES] [MODULE_DIR...]"'
// With MODULE_DIRs (folders holding another build's libapp.so and libclash.so, such as a copy
// of an earlier build's bin/data) the runs go round them in turn, each run's module loaded
// through LD_LIBRARY_PATH, and the figures are given per folder: the same bench for both codes.
//
// The client's info, warning and error log lines are turned on in the measured process (the
// release build keeps them off) to name the steps; debug lines stay off.
#include "generated_bindings/native_library.h"
#include "runtime/settings_store.h"
#include "service/clash_service.h"
#include "service/subscription_cache_service.h"
#include "shell/main.h"

#include <QCoroTask>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

constexpr qint64 kStageWaitsMs = 300 + 300 + 500 + 300;
constexpr qint64 kLongMs = 16;

void setHome(const QString &home)
{
    for (const char *name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        const QString path = home + u'/' + QString::fromLatin1(name).toLower();
        QDir().mkpath(path);
        qputenv(name, QFile::encodeName(path));
    }
}

void setNames()
{
    QCoreApplication::setOrganizationName(u"com.morvent"_s);
    QCoreApplication::setApplicationName(u"tavrenpro"_s);
    QGuiApplication::setDesktopFileName(u"com.morvent.tavrenpro"_s);
}

// ---- preparing the data folder: what a signed-in user's earlier run left in the cache

QString subscription(int nodes)
{
    QString text = u"mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\nproxies:\n"_s;
    QStringList names;
    for (int i = 1; i <= nodes; ++i) {
        const QString name = u"Extra %1"_s.arg(i);
        names << name;
        text += u"  - {name: '%1', type: http, server: 127.0.0.1, port: 17901}\n"_s.arg(name);
    }
    text += u"proxy-groups:\n  - name: Proxy\n    type: select\n    proxies:\n      - Auto\n      - Fallback\n"_s;
    for (const QString &name : std::as_const(names))
        text += u"      - '%1'\n"_s.arg(name);
    text += u"      - DIRECT\n"_s;
    for (const char *group : {"Auto", "Fallback"}) {
        text += u"  - name: %1\n    type: %2\n    url: http://127.0.0.1:17902/generate_204\n    interval: 300\n"
                "    proxies:\n"_s.arg(QString::fromLatin1(group),
                                       QString::fromLatin1(qstrcmp(group, "Auto") == 0 ? "url-test" : "fallback"));
        for (const QString &name : std::as_const(names))
            text += u"      - '%1'\n"_s.arg(name);
    }
    text += u"rules:\n  - DOMAIN-SUFFIX,example.com,Proxy\n  - MATCH,Proxy\n"_s;
    return text;
}

int prepare(int argc, char **argv, const QString &home, int nodes)
{
    setHome(home);
    setNames();
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(u"tavren.*=false"_s);
    auto &store = tavren::SettingsStore::instance();
    store.open();
    tavren::SubscriptionCacheService cache(store);
    const QString text = subscription(nodes);
    const QString address = u"http://127.0.0.1:9/api/v1/client/subscribe?token=bench-subscription"_s;
    QCoro::waitFor(cache._cacheSubscriptionContent(text, address));

    // The document the core reports for it, as a previous run cached it.
    const QString core = home + u"/probe"_s;
    QDir().mkpath(core);
    QFile probe(core + u"/config.yaml"_s);
    if (!probe.open(QIODevice::WriteOnly))
        return 1;
    probe.write(tavren::ClashService::forcePort7896(text).toUtf8());
    probe.close();
    tavren::NativeLibrary library(tavren::NativeLibrary::defaultFileName());
    library.set_home_dir(core);
    library.clash_init(core);
    library.set_config(probe.fileName());
    if (library.parse_options() != 0) {
        std::fprintf(stderr, "the core refused the subscription\n");
        return 1;
    }
    auto document = nlohmann::ordered_json::parse(library.get_proxies().toStdString());
    const std::string now = document["proxies"]["Proxy"].value("now", std::string());
    QCoro::waitFor(cache.cacheProxiesData(document));
    QCoro::waitFor(cache.cacheCurrentProxy(QString::fromStdString(now)));

    tavren::UserInfo user;
    user.email = u"bench@example.com"_s;
    user.plan_id = 1;
    user.transfer_enable = qint64(100) << 30;
    QCoro::waitFor(cache.cacheUserInfo(user));
    tavren::Subscribe subscribe;
    subscribe.email = user.email;
    subscribe.plan_id = 1;
    subscribe.subscribe_url = address;
    subscribe.transfer_enable = user.transfer_enable;
    QCoro::waitFor(cache.cacheSubscribeInfo(subscribe));
    // The core's folder as an earlier start leaves it: the country database is written once.
    const QString clashFolder =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + u"/clash"_s;
    const QString database = clashFolder + u"/Country.mmdb"_s;
    if (!QDir().mkpath(clashFolder) || !QFile::copy(u":/assets/tp/clash/Country.mmdb"_s, database) ||
        !QFile::setPermissions(database, QFile::ReadOwner | QFile::WriteOwner)) {
        std::fprintf(stderr, "the country database could not be put in place\n");
        return 1;
    }
    // A token from before the keyring held it: read as it is (and protected again when it can be).
    store.setString(u"token"_s, u"bench-token-0123456789abcdef"_s);
    store.close();
    std::printf("prepared: %d nodes, %.1f MB subscription, %.1f MB proxies document, current node %s\n", nodes,
                text.toUtf8().size() / 1e6, document.dump().size() / 1e6, now.c_str());
    std::fflush(stdout);
    std::_Exit(0); // the core's threads are not waited for
}

// ---- the measured start

QElapsedTimer g_clock;
double nowMs()
{
    return double(g_clock.nsecsElapsed()) / 1e6;
}

struct LogLine {
    double at;
    QString text;
};
std::vector<LogLine> g_logs;
QtMessageHandler g_nextHandler = nullptr;

void recordLog(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    if (context.category && qstrncmp(context.category, "tavren.", 7) == 0)
        g_logs.push_back({nowMs(), message.left(90)});
}

QLoggingCategory::CategoryFilter g_productFilter = nullptr;
void stepLogs(QLoggingCategory *category)
{
    if (g_productFilter)
        g_productFilter(category);
    if (qstrncmp(category->categoryName(), "tavren.", 7) == 0) {
        for (auto type : {QtInfoMsg, QtWarningMsg, QtCriticalMsg})
            category->setEnabled(type, true);
        category->setEnabled(QtDebugMsg, false);
    }
}

struct Work {
    double start;
    double ms;
    QString what;
};

// Times every event the GUI thread's loop hands out (the outermost dispatch only: nested
// dispatches are inside it).
class TimedApplication : public QGuiApplication {
public:
    using QGuiApplication::QGuiApplication;
    std::vector<Work> longWork;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (m_depth > 0 || thread() != QThread::currentThread())
            return dispatch(receiver, event);
        const double start = nowMs();
        const int type = event->type();
        QString what;
        // Named before the dispatch: the receiver may be gone after it.
        const QMetaObject *meta = receiver ? receiver->metaObject() : nullptr;
        what = QString::fromLatin1(meta ? meta->className() : "?");
        if (receiver && !receiver->objectName().isEmpty())
            what += u" \""_s + receiver->objectName() + u'"';
        const bool result = dispatch(receiver, event);
        const double ms = nowMs() - start;
        if (ms > kLongMs) {
            const char *name = QMetaEnum::fromType<QEvent::Type>().valueToKey(type);
            longWork.push_back({start, ms, what + u", "_s + QString::fromLatin1(name ? name : "event ") +
                                               (name ? QString() : QString::number(type))});
        }
        return result;
    }

private:
    bool dispatch(QObject *receiver, QEvent *event)
    {
        ++m_depth;
        const bool result = QGuiApplication::notify(receiver, event);
        --m_depth;
        return result;
    }
    int m_depth = 0;
};

class Probe : public QObject {
    Q_OBJECT
public:
    explicit Probe(int nodes) : m_nodes(nodes) {}
    double firstTurn = -1, firstFrame = -1, mainShown = -1, usable = -1, refreshDone = -1;
    std::vector<std::pair<double, QString>> stages;
    std::vector<std::pair<double, double>> gaps; // end, length
    QString usableWhat;

    void start()
    {
        firstTurn = nowMs();
        g_productFilter = QLoggingCategory::installFilter(stepLogs);
        g_nextHandler = qInstallMessageHandler(recordLog);
        m_ticks.setTimerType(Qt::PreciseTimer);
        m_ticks.setInterval(5);
        connect(&m_ticks, &QTimer::timeout, this, &Probe::tick);
        m_last = nowMs();
        m_ticks.start();
    }

public slots:
    void stageChanged()
    {
        if (m_splash)
            stages.emplace_back(nowMs(), m_splash->property("statusText").toString());
    }
    void frameSwapped()
    {
        const double at = nowMs();
        if (firstFrame < 0)
            firstFrame = at;
        if (m_mainFound && mainShown < 0)
            mainShown = at;
        if (m_ready && usable < 0)
            usable = at;
    }

private:
    void tick()
    {
        const double at = nowMs();
        if (at - m_last > kLongMs)
            gaps.emplace_back(at, at - m_last);
        m_last = at;
        if (!m_window) {
            for (QWindow *window : QGuiApplication::topLevelWindows()) {
                if (auto *quick = qobject_cast<QQuickWindow *>(window)) {
                    m_window = quick;
                    connect(quick, &QQuickWindow::frameSwapped, this, &Probe::frameSwapped, Qt::DirectConnection);
                }
            }
        }
        if (!m_window)
            return;
        if (!m_splash && stages.empty()) {
            for (QObject *object : m_window->findChildren<QObject *>()) {
                if (object->inherits("tavren::SplashScreenState")) {
                    m_splash = object;
                    stages.emplace_back(-1, object->property("statusText").toString());
                    connect(object, SIGNAL(stageChanged()), this, SLOT(stageChanged()));
                    break;
                }
            }
        }
        if (usable >= 0) {
            const bool refreshed = std::any_of(g_logs.begin(), g_logs.end(), [](const LogLine &line) {
                return line.text.contains(u"后台代理更新成功"_s) || line.text.contains(u"继续使用缓存"_s) ||
                       line.text.contains(u"后台代理更新异常"_s);
            });
            if (refreshed && refreshDone < 0)
                refreshDone = at;
            if ((refreshDone >= 0 && at > refreshDone + 1000) || at > usable + 20000)
                finish();
            return;
        }
        if (++m_turns % 4 != 0 && !m_main)
            return; // the search walks the whole tree: every 20 ms
        if (!m_main) {
            for (QQuickItem *item : m_window->findChildren<QQuickItem *>()) {
                if (item->objectName() == u"mainScreen"_s)
                    m_main = item;
                else if (item->objectName() == u"connectPage"_s)
                    m_connect = item;
            }
            if (!m_main || !m_connect)
                return;
        }
        if (!m_main->isVisible())
            return;
        m_mainFound = true;
        QObject *clash = m_connect->property("clash").value<QObject *>();
        if (!clash)
            return;
        QObject *groups = clash->property("groups").value<QObject *>();
        const QString now = clash->property("nowProxyName").toString();
        if (!groups || now.isEmpty() || !clash->property("hasProxies").toBool())
            return;
        QObject *nodes = nullptr;
        QMetaObject::invokeMethod(groups, "nodesOf", Q_RETURN_ARG(QObject *, nodes), Q_ARG(QString, u"Proxy"_s));
        const int count = nodes ? nodes->property("count").toInt() : 0;
        if (count < m_nodes)
            return;
        m_ready = true;
        usableWhat = u"%1 nodes in Proxy, current node %2"_s.arg(count).arg(now);
        m_window->update();
    }

    void finish()
    {
        m_ticks.stop();
        qInstallMessageHandler(g_nextHandler);
        auto &app = *static_cast<TimedApplication *>(QCoreApplication::instance());
        std::printf("@first-turn %.1f\n@first-frame %.1f\n", firstTurn, firstFrame);
        for (const auto &[at, text] : stages)
            std::printf("@stage %.1f %s\n", at, qPrintable(text));
        std::printf("@main-shown %.1f\n@usable %.1f %s\n@refresh-done %.1f\n", mainShown, usable,
                    qPrintable(usableWhat), refreshDone);
        for (const Work &work : app.longWork) {
            QString before;
            QStringList during;
            for (const LogLine &line : g_logs) {
                if (line.at <= work.start)
                    before = line.text;
                else if (line.at <= work.start + work.ms)
                    during << line.text;
            }
            std::printf("@work %.1f %.1f %s | after: %s | logged in it: %s\n", work.start, work.ms,
                        qPrintable(work.what), qPrintable(before), qPrintable(during.join(u" / "_s)));
        }
        for (const auto &[end, length] : gaps)
            std::printf("@gap %.1f %.1f\n", end - length, length);
        std::printf("@end\n");
        std::fflush(stdout);
        std::_Exit(0); // the run is over; the folder is thrown away
    }

    int m_nodes;
    QTimer m_ticks;
    double m_last = 0;
    int m_turns = 0;
    QPointer<QQuickWindow> m_window;
    QPointer<QObject> m_splash;
    QPointer<QQuickItem> m_main;
    QPointer<QQuickItem> m_connect;
    bool m_mainFound = false;
    bool m_ready = false;
};

int measure(int argc, char **argv, const QString &home, int nodes)
{
    setHome(home);
    setNames();
    QGuiApplication::setQuitOnLastWindowClosed(false);
    TimedApplication app(argc, argv);
    Probe probe(nodes);
    // The first turn of the loop: the root is loaded by then and the splash started at its end.
    QTimer::singleShot(0, &probe, [&probe] { probe.start(); });
    QTimer::singleShot(60000, [] {
        std::printf("@timeout\n");
        std::fflush(stdout);
        std::_Exit(2);
    });
    g_clock.start();
    return tavren::runModule({});
}

// ---- the driver

struct Run {
    QString module;
    std::map<QString, double> marks;
    std::vector<std::pair<double, QString>> stages;
    QStringList work;
    std::vector<std::pair<double, double>> gaps;
    bool ok = false;
};

Run runOnce(const QString &self, const QString &seed, const QString &root, int index, int nodes,
            const QString &module)
{
    Run run;
    run.module = module;
    const QString home = root + u"/run-%1"_s.arg(index);
    QProcess::execute(u"cp"_s, {u"-a"_s, seed, home});
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!module.isEmpty())
        env.insert(u"LD_LIBRARY_PATH"_s, module);
    process.setProcessEnvironment(env);
    const QString errors = root + u"/run-%1.err"_s.arg(index);
    process.setStandardErrorFile(errors);
    process.start(self, {u"--measure"_s, home, QString::number(nodes)});
    process.waitForFinished(90000);
    const QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split(u'\n');
    for (const QString &line : lines) {
        if (!line.startsWith(u'@'))
            continue;
        const QString key = line.section(u' ', 0, 0).mid(1);
        const double value = line.section(u' ', 1, 1).toDouble();
        if (key == u"stage"_s)
            run.stages.emplace_back(value, line.section(u' ', 2));
        else if (key == u"work"_s)
            run.work << line.section(u' ', 1);
        else if (key == u"gap"_s)
            run.gaps.emplace_back(value, line.section(u' ', 2, 2).toDouble());
        else if (key == u"end"_s)
            run.ok = true;
        else
            run.marks[key] = value;
    }
    if (!run.ok) {
        QFile file(errors);
        const QByteArray text = file.open(QIODevice::ReadOnly) ? file.readAll().right(3000) : QByteArray();
        std::printf("run %d failed; its errors:\n%s\n", index, text.constData());
    }
    QDir(home).removeRecursively();
    return run;
}

double loadAverage()
{
    QFile file(u"/proc/loadavg"_s);
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').value(0).toDouble() : -1;
}

int drive(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const int runs = arguments.value(1, u"5"_s).toInt();
    const int nodes = arguments.value(2, u"2000"_s).toInt();
    QStringList modules = arguments.mid(3);
    if (modules.isEmpty())
        modules << QString();
    QTemporaryDir root;
    const QString seed = root.filePath(u"seed"_s);
    QProcess prepare;
    prepare.setProcessChannelMode(QProcess::ForwardedChannels);
    prepare.start(app.applicationFilePath(), {u"--prepare"_s, seed, QString::number(nodes)});
    if (!prepare.waitForFinished(120000) || prepare.exitCode() != 0) {
        std::printf("preparing the data folder failed\n");
        return 1;
    }

    std::printf("splash's stage waits: %lld ms; goal: a usable main screen <= %lld ms after the splash's "
                "start, nothing of ours over %lld ms on the GUI thread\n",
                static_cast<long long>(kStageWaitsMs), static_cast<long long>(kStageWaitsMs + 100),
                static_cast<long long>(kLongMs));
    std::map<QString, std::vector<double>> beyond;
    int index = 0;
    for (int round = 0; round < runs; ++round) {
        for (const QString &module : std::as_const(modules)) {
            const double load = loadAverage();
            const Run run = runOnce(app.applicationFilePath(), seed, root.path(), ++index, nodes, module);
            if (!run.ok)
                continue;
            const auto mark = [&run](const char *key) {
                const auto found = run.marks.find(QString::fromLatin1(key));
                return found == run.marks.end() ? -1.0 : found->second;
            };
            const double turn = mark("first-turn");
            const double usable = mark("usable") - turn;
            beyond[module].push_back(usable - kStageWaitsMs);
            std::printf("\nrun %d%s, load average %.2f\n", index,
                        module.isEmpty() ? "" : qPrintable(u" ("_s + module + u')'), load);
            std::printf("  root loaded before the loop's first turn (the splash starts at its end): %.1f ms\n",
                        turn);
            std::printf("  from the splash's start (the first turn) to:\n");
            std::printf("    first frame %.1f ms\n", mark("first-frame") - turn);
            for (const auto &[at, text] : run.stages) {
                if (at >= 0)
                    std::printf("    stage \"%s\" %.1f ms\n", qPrintable(text), at - turn);
            }
            std::printf("    main screen shown %.1f ms\n", mark("main-shown") - turn);
            std::printf("    usable main screen %.1f ms: stage waits %lld ms, beyond them %.1f ms (goal <= 100)\n",
                        usable, static_cast<long long>(kStageWaitsMs), usable - kStageWaitsMs);
            std::printf("    background refresh done %.1f ms\n", mark("refresh-done") - turn);
            std::printf("  GUI thread work over %lld ms (start ms from the first turn, length, what):\n",
                        static_cast<long long>(kLongMs));
            // Before the first turn: the root's load itself, one piece of work.
            if (turn > kLongMs)
                std::printf("    %8.1f %7.1f  the root's load (entry, QML engine, splash) before the loop\n", -turn,
                            turn);
            for (const QString &work : run.work) {
                const double start = work.section(u' ', 0, 0).toDouble() - turn;
                const double length = work.section(u' ', 1, 1).toDouble();
                std::printf("    %8.1f %7.1f  %s%s\n", start, length, qPrintable(work.section(u' ', 2)),
                            start > usable ? " [after usable]" : "");
            }
            std::printf("  event-loop gaps over %lld ms (5 ms timer; start, length):", static_cast<long long>(kLongMs));
            for (const auto &[start, length] : run.gaps)
                std::printf(" %.0f+%.0f", start - turn, length);
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    std::printf("\nbeyond the stage waits, median (all runs):\n");
    for (auto &[module, values] : beyond) {
        std::sort(values.begin(), values.end());
        QStringList all;
        for (double value : values)
            all << QString::number(value, 'f', 1);
        std::printf("  %s: %.1f ms (%s)\n", module.isEmpty() ? "this build" : qPrintable(module),
                    values.empty() ? -1.0 : values[values.size() / 2], qPrintable(all.join(u", "_s)));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && qstrcmp(argv[1], "--prepare") == 0)
        return prepare(argc, argv, QString::fromLocal8Bit(argv[2]), argc > 3 ? std::atoi(argv[3]) : 2000);
    if (argc >= 3 && qstrcmp(argv[1], "--measure") == 0)
        return measure(argc, argv, QString::fromLocal8Bit(argv[2]), argc > 3 ? std::atoi(argv[3]) : 2000);
    return drive(argc, argv);
}

#include "start_to_main_screen.moc"
