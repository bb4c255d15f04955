// Figures for the core service, each against a baseline measured in the same run:
//  1. the profile rewrite of a 5 MB subscription (3,000 nodes, 40,000 rules, rule providers)
//     against yaml-cpp's own parse + emit of the same text, and the GUI thread's longest stall;
//  2. 500 delay tests at once against the demo nodes: time until all answered and the GUI
//     thread's longest gap between frames (a 16 ms timer) while results arrive;
//  3. cache-first start with a cached 2,000-node subscription: from init to nodes usable, with
//     the core's own parse of the same file measured apart;
//  4. the cached start's configuration from a cached subscription of about 12 MB: the GUI
//     thread's longest gap (a 5 ms timer) while it is rewritten, written and parsed by the core,
//     against the same work done in line on the GUI thread.
#include "demo_nodes.h"
#include "generated_bindings/native_library.h"
#include "platform/system_proxy.h"
#include "runtime/settings_store.h"
#include "service/clash/local_core_access.h"
#include "service/clash_service.h"
#include "service/subscription_cache_service.h"
#include "support/coro_test.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimer>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace tavren;
using tavren::test::awaitTask;

namespace {

// The service under test is given this in place of a real system proxy. Both coroutines finish at
// once, so code that awaits them carries on and the machine's own proxy settings stay as they are.
class NoProxy : public SystemProxy {
public:
    QCoro::Task<> setProxy(ProxyKind, QString, int) override { co_return; }
    QCoro::Task<> clearProxy() override { co_return; }
};

// The longest gap between ticks of a timer on the GUI thread while it lives.
class StallMeter {
public:
    // The clock starts before the timer, so the first tick is measured from construction. The
    // timer fires through the event loop of the thread that builds the meter, which must be the
    // thread being judged.
    explicit StallMeter(std::chrono::milliseconds interval)
    {
        m_clock.start();
        // Qt's default coarse timers may drift by a few percent, and that slack would be counted
        // as a stall.
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(interval);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.elapsed();
            m_longest = std::max(m_longest, now - m_last);
            m_last = now;
        });
        m_timer.start();
    }
    // Adds the gap still open since the last tick. Work that blocks the loop to its very end lets
    // no tick through, and m_longest alone would miss it: last tick at 40 ms, asked at 100 ms,
    // gives at least 60. An idle loop reads about one interval, not zero.
    qint64 longest()
    {
        const qint64 now = m_clock.elapsed();
        return std::max(m_longest, now - m_last);
    }

private:
    QElapsedTimer m_clock;
    QTimer m_timer;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

// Builds a Clash configuration that depends on its arguments alone, so repeated runs work on the
// same text. The nodes matter as real endpoints just in delayTests, which passes the port of a
// running demo node.
QString subscription(int nodes, int rules, bool providers, int nodePort)
{
    QString text = u"mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nproxies:\n"_s;
    QStringList names;
    for (int i = 0; i < nodes; ++i) {
        // The index is padded to five digits, so node 1 is "节点 00001". delayTests and
        // cacheFirstStart spell names the same way and must change together with this line.
        const QString name = u"节点 %1"_s.arg(i, 5, 10, QChar(u'0'));
        names << name;
        // The first arg() fills every %1 with the name, the second fills %2 with the port. This
        // order holds because the name has no percent sign of its own.
        text += u"  - {name: '%1', type: http, server: 127.0.0.1, port: %2, username: user-%1, "
                "password: 'p-%1-0123456789abcdef0123456789abcdef', udp: true, tls: false, "
                "skip-cert-verify: false, sni: node-%1.cdn.example.com}\n"_s.arg(name)
                    .arg(nodePort);
    }
    text += u"proxy-groups:\n  - name: Proxy\n    type: select\n    proxies:\n"_s;
    for (const QString &name : std::as_const(names))
        text += u"      - '%1'\n"_s.arg(name);
    if (providers)
        text += u"rule-providers:\n  ads: {type: http, behavior: domain, url: 'http://127.0.0.1/ads.yaml', "
                "path: ./ads.yaml, interval: 86400}\n"_s;
    text += u"rules:\n"_s;
    for (int i = 0; i < rules; ++i) {
        // With 40,000 rules this adds 40 RULE-SET lines, at i = 0, 1000 and so on up to 39000,
        // spread through the list. They refer to the "ads" provider, so both depend on the same
        // flag.
        if (providers && i % 1000 == 0)
            text += u"  - RULE-SET,ads,REJECT\n"_s;
        text +=
            u"  - DOMAIN-SUFFIX,a-rather-long-subdomain-name-%1.content-delivery.example-site.com,Proxy\n"_s
                .arg(i);
    }
    // Clash takes the first rule that fits, and MATCH fits everything, so it has to come last.
    text += u"  - MATCH,Proxy\n"_s;
    return text;
}

// Replaces the whole file and ends the program if it cannot be opened. The file is closed on
// return, so the core or the service can read it straight afterwards.
void writeFile(const QString &path, const QString &text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(text.toUtf8());
}

// Runs the work on the calling thread and gives its wall time, 2,500,000 ns being 2.5 ms. A task
// awaited inside it still lets the event loop turn, which is what keeps a StallMeter ticking
// meanwhile.
template <class F> double millis(F &&work)
{
    QElapsedTimer clock;
    clock.start();
    work();
    return double(clock.nsecsElapsed()) / 1e6;
}

// Times keep the best of three runs to shed noise from the machine, while the stall keeps the
// worst, as one long freeze is what a user would notice.
void profileRewrite(ClashService &service, const QString &dir)
{
    const QString text = subscription(3000, 40000, true, 9);
    const QByteArray bytes = text.toUtf8();
    std::printf("\n1. profile rewrite: %.1f MB, 3000 nodes, 40000 rules, rule providers\n",
                double(bytes.size()) / 1e6);
    // Larger than any real time, so the first run replaces it in std::min.
    double baseline = 1e18;
    double rewrite = 1e18;
    qint64 stall = 0;
    for (int run = 0; run < 3; ++run) {
        baseline = std::min(baseline, millis([&] {
                                YAML::Node root = YAML::Load(bytes.toStdString());
                                YAML::Emitter out;
                                out << root;
                            }));
        const QString file = QDir(dir).filePath(u"vantle.yaml"_s);
        // rewriteProfile changes the file in place, so each run has to put the original text back.
        // Otherwise later runs would time a profile that is already converted.
        writeFile(file, text);
        // Built only now, because the baseline and the file write above block this thread and
        // would be counted as stalls.
        StallMeter meter(1ms);
        // Conversion and port, read from and written to the file as the profile switch does.
        rewrite = std::min(rewrite, millis([&] { awaitTask(service.rewriteProfile(file), 120s); }));
        stall = std::max(stall, meter.longest());
    }
    std::printf("   yaml-cpp parse + emit (baseline): %8.1f ms\n", baseline);
    std::printf("   rewrite (read, convert, port, write): %8.1f ms  ratio %.2fx (goal <= 1.5x)\n", rewrite,
                rewrite / baseline);
    std::printf("   GUI thread longest stall:         %8lld ms (goal <= 50 ms)\n",
                static_cast<long long>(stall));
    const QString file = QDir(dir).filePath(u"vantle.yaml"_s);
    // The loop left a rewritten file behind; the full switch is to start from the raw subscription
    // as well.
    writeFile(file, text);
    StallMeter meter(1ms);
    bool switched = false;
    const double whole = millis([&] { switched = awaitTask(service.changeConfig(file), 120s); });
    std::printf("   whole changeConfig (with the core's validation and switch): %.1f ms, switched: %s, "
                "GUI longest stall %lld ms\n",
                whole, switched ? "yes" : "no", static_cast<long long>(meter.longest()));
}

void delayTests(ClashService &service, const QString &dir, const DemoNodes &nodes)
{
    std::printf("\n2. 500 delay tests at once against the demo HTTP node\n");
    const QString file = QDir(dir).filePath(u"delays.yaml"_s);
    // All 500 nodes point at the one local HTTP node, so the figure shows the cost of running the
    // tests side by side and not the differences between servers.
    writeFile(file, subscription(500, 10, false, nodes.ports().httpNode));
    if (!awaitTask(service.changeConfig(file), 60s)) {
        std::printf("   the core did not take the configuration\n");
        return;
    }
    awaitTask(service.reload());
    // Results are looked up by name, so these must match the names subscription() wrote.
    QStringList names;
    for (int i = 0; i < 500; ++i)
        names << u"节点 %1"_s.arg(i, 5, 10, QChar(u'0'));
    // Baseline: one test alone.
    const double single = millis([&] { awaitTask(service.delay(names.first())); });
    StallMeter frames(16ms);
    const double all = millis([&] { awaitTask(service.testAllProxies(names), 60s); });
    int answered = 0;
    // A name without an entry falls back to -1 and counts as unanswered, as does a negative delay.
    for (const QString &name : std::as_const(names))
        answered += service.delays().value(name, -1) >= 0 ? 1 : 0;
    std::printf("   one test alone (baseline):  %8.1f ms\n", single);
    // A ratio near 500 would mean the tests ran one after another. With 4 ms for one and 200 ms
    // for all, it is 50.
    std::printf("   500 at once, all answered:  %8.1f ms  ratio %.1fx, %d of 500 with a delay\n", all,
                all / single, answered);
    std::printf("   GUI longest frame gap:      %8lld ms (goal <= 50 ms, 16 ms frames)\n",
                static_cast<long long>(frames.longest()));
}

// Printed as figure 4 but run before figure 3, because it shares the service that main opened for
// the first two.
void cachedConfigLoad(SubscriptionCacheService &cache, ClashService &service)
{
    const QString text = subscription(7000, 90000, false, 9);
    std::printf("\n4. cached configuration at start: %.1f MB cached subscription\n",
                double(text.toUtf8().size()) / 1e6);
    // The cache has to hold the subscription before loadCachedConfigFile is asked for it below.
    awaitTask(cache._cacheSubscriptionContent(text, u"http://sub.example/large"_s));
    const QString path = QDir(service.clashDirectory()).filePath(u"config.yaml"_s);
    // Baseline: the same rewrite, write and parse in line, as a step on the GUI thread would do it.
    double inLine = 1e18;
    // Nothing here returns to the event loop, so the whole duration is also the stall. That is why
    // the gap further down can be set against it.
    for (int run = 0; run < 2; ++run)
        inLine = std::min(inLine, millis([&] {
                              writePrivateFile(path, restrictToLocalUse(ClashService::forcePort7896(text),
                                                                        controlSecret())
                                                         .toUtf8());
                              // The core is pointed at the path first and reads it in
                              // parse_options, so the file must be complete by now.
                              clashFFI()->set_config(path);
                              clashFFI()->parse_options();
                          }));
    double whole = 1e18;
    qint64 gap = 0;
    for (int run = 0; run < 3; ++run) {
        StallMeter meter(5ms);
        whole = std::min(whole, millis([&] { awaitTask(service.loadCachedConfigFile(), 120s); }));
        gap = std::max(gap, meter.longest());
    }
    std::printf("   in line on the GUI thread (baseline, = its stall): %8.1f ms\n", inLine);
    std::printf("   loadCachedConfigFile, whole:                        %8.1f ms\n", whole);
    // A gap of 20 ms against 400 ms in line prints as 5.0%.
    std::printf("   GUI longest gap while it runs (5 ms timer):         %8lld ms (goal <= 50 ms), %.1f%% of the "
                "baseline\n",
                static_cast<long long>(gap), 100.0 * double(gap) / inLine);
}

// Prepares the cache as an earlier run would have left it, then starts a fresh service on it and
// times from init to the first moment that nodes can be shown.
void cacheFirstStart(SubscriptionCacheService &cache, const QString &support)
{
    std::printf("\n3. cache-first start with a cached 2000-node subscription\n");
    const QString text = subscription(2000, 2000, false, 9);
    awaitTask(cache._cacheSubscriptionContent(text, u"http://sub.example/s"_s));
    // The proxies document the core reports for it, cached as a previous run would have.
    const QString probe = QDir(support).filePath(u"probe.yaml"_s);
    writeFile(probe, ClashService::forcePort7896(text));
    clashFFI()->set_config(probe);
    double parse = 1e18;
    for (int run = 0; run < 3; ++run)
        parse = std::min(parse, millis([&] { clashFFI()->parse_options(); }));
    // The document describes the configuration parsed last, so this must follow the loop above.
    // ordered_json keeps the keys in the order the core gave them.
    auto document = nlohmann::ordered_json::parse(clashFFI()->get_proxies().toStdString());
    awaitTask(cache.cacheProxiesData(document));
    awaitTask(cache.cacheCurrentProxy(u"节点 00001"_s));

    ClashServiceOptions options;
    options.libraryFile = QString::fromUtf8(TAVREN_CORE_LIBRARY);
    options.supportDirectory = support;
    options.backgroundRefreshDelay = 60s; // the refresh is not part of the figure
    options.runningNoticeDelay = 60s;
    ClashService service(cache, options);
    QElapsedTimer clock;
    clock.start();
    // Stays at -1 until nodes are usable, and prints as -1 if that does not happen in time.
    qint64 usable = -1;
    // Connected before init so that a signal sent during it is not missed. Only the first signal
    // that finds both proxies and filled groups sets the time; later ones leave it alone.
    QObject::connect(&service, &ClashService::nowProxyNameChanged, [&] {
        if (usable < 0 && service.hasProxies() && service.groups()->rowCount() > 0)
            usable = clock.elapsed();
    });
    awaitTask(service.init());
    const qint64 initDone = clock.elapsed();
    QElapsedTimer wait;
    wait.start();
    // Skipped if the nodes were usable before init ended. Otherwise events are handled for up to
    // 30 seconds, since the signal can arrive only while the loop turns.
    while (usable < 0 && wait.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    std::printf("   core parse of the cached file (apart, best of 3): %6.1f ms\n", parse);
    std::printf("   init done:                              %6lld ms\n", static_cast<long long>(initDone));
    // With 260 ms to usable nodes and a 40 ms parse, the last figure is 220 ms.
    std::printf("   init to nodes usable:                   %6lld ms, without one core parse %.1f ms (goal "
                "<= 300 ms)\n",
                static_cast<long long>(usable), double(usable) - parse);
    awaitTask(service.closeClashDaemon());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Silences the application's log categories, so that writing log lines does not enter the
    // timings.
    QLoggingCategory::setFilterRules(u"tavren.*=false"_s);
    QTemporaryDir dir;
    SettingsStore::instance().open(dir.filePath(u"settings.json"_s));
    SubscriptionCacheService cache(SettingsStore::instance());
    NoProxy noProxy;
    // Set before any service exists. noProxy is declared ahead of the services and so outlives
    // them.
    SystemProxy::setInstance(&noProxy);
    DemoNodes nodes;
    // Port 0 is asked for throughout, so the ports in use are read back from nodes.ports()
    // afterwards.
    if (!nodes.start(DemoNodesPorts{0, 0, 0, 0, 0})) {
        std::printf("demo nodes: %s\n", nodes.lastError().c_str());
        return 1;
    }
    ClashServiceOptions options;
    options.libraryFile = QString::fromUtf8(TAVREN_CORE_LIBRARY);
    options.supportDirectory = dir.filePath(u"support"_s);
    options.runDaemon = false;
    // Delay tests fetch from the local demo site, which keeps the network out of the figures.
    options.delayTestUrl = u"http://127.0.0.1:%1/"_s.arg(nodes.ports().site);
    {
        // The block ends this service before cacheFirstStart builds its own on the same cache.
        ClashService service(cache, options);
        awaitTask(service.init());
        profileRewrite(service, service.clashDirectory());
        delayTests(service, service.clashDirectory(), nodes);
        cachedConfigLoad(cache, service);
        awaitTask(service.closeClashDaemon());
    }
    // A new directory, so the timed start finds none of the files the first service wrote. Only
    // the cache carries over.
    QTemporaryDir second;
    cacheFirstStart(cache, second.path());
    // Missed goals do not change the exit code; the figures are there to be read.
    return 0;
}
