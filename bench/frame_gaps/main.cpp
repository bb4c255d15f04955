// The GUI thread's longest gap between event-loop turns (a 5 ms timer, as a 60 Hz window's frames
// would see it) while the client waits on peers that are slow or silent, each against a baseline
// measured in the same run:
//  1. the core's control port takes the connection and never answers: a profile switch
//     (changeConfig) and a whole sign-out (UserService::logout) against it, against the same
//     steps on the real core's answering port;
//  2. discovery validates a candidate base that drops connections (a loopback listener whose
//     accept queue is full, so the kernel drops the SYNs: no root tooling needed) or that takes
//     the connection and never answers, against a candidate that answers 200 at once;
//  3. the cache-first start (init and the cached profile and nodes) with a cached profile of
//     about 10 MB, against the same start with a small one.
// Goal for every gap: <= 50 ms. Starts the real core (ports 7896 and 22345) and runs the client
// with its own home and data folders; run it in a network namespace of its own:
//   unshare -n sh -c 'ip link set lo up && exec build/dev/bin/bench_frame_gaps'
#include "common/event_loop_gaps.h"
#include "constant/constant.h"
#include "generated_bindings/native_library.h"
#include "platform/data_protection.h"
#include "platform/system_proxy.h"
#include "runtime/service_registry.h"
#include "runtime/settings_store.h"
#include "service/clash/local_core_access.h"
#include "service/clash_service.h"
#include "service/panel/user_service.h"
#include "service/subscription_cache_service.h"
#include "support/coro_test.h"
#include "support/test_http_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimer>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace tavren;
using tavren::bench::Gaps;
using tavren::bench::measure;
using tavren::test::awaitTask;
using tavren::test::Reply;
using tavren::test::TestHttpServer;

namespace {

class NoProxy : public SystemProxy {
public:
    QCoro::Task<> setProxy(ProxyKind, QString, int) override { co_return; }
    QCoro::Task<> clearProxy() override { co_return; }
};

// The same loop doing nothing for as long as the slow cases wait: what the machine's own load
// puts into the figures.
Gaps idleLoop(std::chrono::milliseconds duration)
{
    return measure([duration] {
        QEventLoop loop;
        QTimer::singleShot(duration, &loop, &QEventLoop::quit);
        loop.exec();
    });
}

void printRow(const char *label, const Gaps &gaps, const Gaps &baseline, const char *outcome)
{
    std::printf("   %-46s longest gap %5lld ms (%.2fx baseline) ending at %6lld ms, total %6lld ms  %s\n",
                label, static_cast<long long>(gaps.longest),
                baseline.longest > 0 ? double(gaps.longest) / double(baseline.longest) : 0.0,
                static_cast<long long>(gaps.at), static_cast<long long>(gaps.total), outcome);
}

void writeFile(const QString &path, const QString &text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(text.toUtf8());
}

QString subscription(int nodes, int rules)
{
    QString text = u"mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nproxies:\n"_s;
    QStringList names;
    for (int i = 0; i < nodes; ++i) {
        const QString name = u"节点 %1"_s.arg(i, 5, 10, QChar(u'0'));
        names << name;
        text += u"  - {name: '%1', type: http, server: 127.0.0.1, port: 9, username: user-%1, "
                "password: 'p-%1-0123456789abcdef0123456789abcdef', udp: true, tls: false, "
                "skip-cert-verify: false, sni: node-%1.cdn.example.com}\n"_s.arg(name);
    }
    text += u"proxy-groups:\n  - name: Proxy\n    type: select\n    proxies:\n"_s;
    for (const QString &name : std::as_const(names))
        text += u"      - '%1'\n"_s.arg(name);
    text += u"rules:\n"_s;
    for (int i = 0; i < rules; ++i)
        text +=
            u"  - DOMAIN-SUFFIX,a-rather-long-subdomain-name-%1.content-delivery.example-site.com,Proxy\n"_s
                .arg(i);
    text += u"  - MATCH,Proxy\n"_s;
    return text;
}

ClashServiceOptions serviceOptions(const QString &support)
{
    ClashServiceOptions options;
    options.libraryFile = QString::fromUtf8(TAVREN_CORE_LIBRARY);
    options.supportDirectory = support;
    options.runDaemon = false; // the background refresh would fetch a subscription
    return options;
}

// --- 1. a control port that never answers

struct ControlRound {
    Gaps change;
    Gaps logout;
    QString changeOutcome;
};

// A signed-in run as the login page leaves it, then a profile switch and a sign-out. `silent`
// is the port of a server that takes the connection and never answers, 0 for the real core.
ControlRound controlRound(DataProtection &protection, const QString &support, quint16 silent)
{
    auto &registry = ServiceRegistry::instance();
    registry.reset();
    auto *cached = registry.put(std::make_unique<SubscriptionCacheService>(SettingsStore::instance()));
    auto *users = registry.put(std::make_unique<UserService>(*cached, SettingsStore::instance(), protection));
    ClashServiceOptions options = serviceOptions(support);
    if (silent != 0)
        options.controlPort = silent;
    auto *clash = registry.put(std::make_unique<ClashService>(*cached, options));
    awaitTask(clash->init(), 60s);
    const QString file = QDir(clash->clashDirectory()).filePath(u"other.yaml"_s);
    writeFile(file, u"mode: rule\nrules:\n  - MATCH,DIRECT\n"_s);

    ControlRound round;
    round.change = measure([&] {
        try {
            round.changeOutcome = awaitTask(clash->changeConfig(file), 120s) ? u"switched"_s : u"not switched"_s;
        } catch (const std::exception &error) {
            round.changeOutcome = u"failed: "_s + QString::fromUtf8(error.what());
        }
    });
    round.logout = measure([&] { awaitTask(users->logout(), 120s); });
    registry.reset();
    return round;
}

void controlPortThatNeverAnswers(const QString &root)
{
    std::printf("\n1. control port that takes the connection and never answers (connect limit %lld ms, "
                "request limit %lld ms)\n",
                static_cast<long long>(ClashServiceOptions().controlConnectTimeout.count()),
                static_cast<long long>(ClashServiceOptions().controlRequestTimeout.count()));
    DataProtection protection;
    const ControlRound answering = controlRound(protection, root + u"/answering"_s, 0);
    TestHttpServer control;
    control.route(u"/configs"_s, Reply::never());
    const ControlRound never = controlRound(protection, root + u"/silent"_s, control.port());
    printRow("changeConfig, the core answers (baseline)", answering.change, answering.change,
             qPrintable(answering.changeOutcome));
    printRow("changeConfig, the port never answers", never.change, answering.change,
             qPrintable(never.changeOutcome));
    printRow("logout, the core answers (baseline)", answering.logout, answering.logout, "");
    printRow("logout, the port never answers", never.logout, answering.logout, "");
}

// --- 2. discovery candidates

// A loopback listener whose accept queue is full: the kernel drops every further SYN without a
// word, as a filtering firewall does.
class DroppingListener {
public:
    DroppingListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            ::listen(m_fd, 0) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            qFatal("cannot listen on loopback");
        m_port = ntohs(address.sin_port);
        // Filled with connections nobody accepts, until one no longer completes.
        for (int i = 0; i < 8 && !m_full; ++i) {
            const int fd = connectTo();
            m_fillers.push_back(fd);
            pollfd wait{fd, POLLOUT, 0};
            m_full = ::poll(&wait, 1, 300) == 0;
        }
    }
    ~DroppingListener()
    {
        for (int fd : m_fillers)
            ::close(fd);
        ::close(m_fd);
    }
    quint16 port() const { return m_port; }
    bool dropping() const { return m_full; }

private:
    int connectTo() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        return fd;
    }

    int m_fd = -1;
    quint16 m_port = 0;
    bool m_full = false;
    std::vector<int> m_fillers;
};

void discoveryCandidates()
{
    std::printf("\n2. discovery: validating one API base candidate\n");
    TestHttpServer answering;
    answering.route(u"/"_s, Reply::empty(200));
    TestHttpServer silent;
    silent.route(u"/"_s, Reply::never());
    DroppingListener dropping;

    auto validate = [](quint16 port, bool *valid) {
        return measure([&] {
            *valid = awaitTask(Constant::_validateApiUrl(u"http://127.0.0.1:%1/"_s.arg(port)), 120s);
        });
    };
    bool valid = false;
    const Gaps baseline = validate(answering.port(), &valid);
    const QString baselineOutcome = valid ? u"valid"_s : u"refused"_s;
    const Gaps silentGaps = validate(silent.port(), &valid);
    const QString silentOutcome = valid ? u"valid"_s : u"refused"_s;
    const Gaps droppingGaps = validate(dropping.port(), &valid);
    const QString droppingOutcome = valid ? u"valid"_s : u"refused"_s;
    printRow("answers 200 at once (baseline)", baseline, baseline, qPrintable(baselineOutcome));
    printRow("accepts, never answers", silentGaps, baseline, qPrintable(silentOutcome));
    printRow(dropping.dropping() ? "drops the SYNs (full accept queue)" : "full accept queue (NOT dropping here)",
             droppingGaps, baseline, qPrintable(droppingOutcome));
}

// --- 3. cache-first start

struct StartFigures {
    double megabytes = 0;
    Gaps gaps;
    int nodes = 0;
    // The same start again, step by step (what loadProxiesFromCacheFirst runs, in its order).
    QList<QPair<QString, Gaps>> steps;
};

StartFigures cacheFirstStart(const QString &support, int nodes, int rules)
{
    StartFigures figures;
    const QString text = subscription(nodes, rules);
    figures.megabytes = double(text.toUtf8().size()) / 1e6;
    SettingsStore::instance().clear();
    SubscriptionCacheService cache(SettingsStore::instance());
    awaitTask(cache._cacheSubscriptionContent(text, u"http://127.0.0.1:9/sub"_s));
    // The proxies document the core reports for it, cached as a previous run would have.
    QDir().mkpath(support);
    const QString probe = QDir(support).filePath(u"probe.yaml"_s);
    writeFile(probe, ClashService::forcePort7896(text));
    clashFFI()->set_config(probe);
    clashFFI()->parse_options();
    auto document = nlohmann::ordered_json::parse(clashFFI()->get_proxies().toStdString());
    awaitTask(cache.cacheProxiesData(document));
    awaitTask(cache.cacheCurrentProxy(u"节点 00001"_s));
    QFile::remove(probe);

    ClashService service(cache, serviceOptions(support));
    figures.gaps = measure([&] {
        awaitTask(service.init(), 120s);
        awaitTask(service.loadProxiesFromCacheFirst(), 120s);
    });
    figures.nodes = service.groups()->rowCount() > 0 && service.hasProxies() ? nodes : 0;
    awaitTask(service.closeClashDaemon());

    ClashService again(cache, serviceOptions(support + u"-steps"_s));
    figures.steps.append({u"init"_s, measure([&] { awaitTask(again.init(), 120s); })});
    figures.steps.append({u"loadCachedConfigFile"_s, measure([&] { awaitTask(again.loadCachedConfigFile(), 120s); })});
    figures.steps.append({u"getCurrentClashConfig, checkPort"_s, measure([&] {
                              try {
                                  again.getCurrentClashConfig();
                                  again.checkPort();
                              } catch (...) {
                              }
                          })});
    std::optional<nlohmann::ordered_json> proxies;
    figures.steps.append(
        {u"getCachedProxiesData"_s, measure([&] { proxies = awaitTask(cache.getCachedProxiesData(), 120s); })});
    figures.steps.append({u"setProxiesAsync"_s, measure([&] {
                              if (proxies)
                                  awaitTask(again.setProxiesAsync(std::move(*proxies)), 120s);
                          })});
    figures.steps.append({u"updateNowProxyName"_s, measure([&] { awaitTask(again.updateNowProxyName(), 120s); })});
    awaitTask(again.closeClashDaemon());
    return figures;
}

void cacheFirstStarts(const QString &root)
{
    std::printf("\n3. cache-first start (init, cached configuration, cached nodes)\n");
    const StartFigures small = cacheFirstStart(root + u"/small"_s, 20, 50);
    const StartFigures large = cacheFirstStart(root + u"/large"_s, 7000, 88000);
    char label[96];
    std::snprintf(label, sizeof label, "%.2f MB cached profile (baseline)", small.megabytes);
    printRow(label, small.gaps, small.gaps, small.nodes > 0 ? "nodes usable" : "NO NODES");
    std::snprintf(label, sizeof label, "%.1f MB cached profile", large.megabytes);
    printRow(label, large.gaps, small.gaps, large.nodes > 0 ? "nodes usable" : "NO NODES");
    std::printf("   step by step (small | large):\n");
    for (qsizetype i = 0; i < large.steps.size(); ++i)
        std::printf("     %-34s longest gap %5lld | %5lld ms, total %6lld | %6lld ms\n",
                    qPrintable(large.steps.at(i).first), static_cast<long long>(small.steps.at(i).second.longest),
                    static_cast<long long>(large.steps.at(i).second.longest),
                    static_cast<long long>(small.steps.at(i).second.total),
                    static_cast<long long>(large.steps.at(i).second.total));
}

} // namespace

int main(int argc, char **argv)
{
    // The client's own home and data folders: sign-out removes what it finds there.
    QTemporaryDir home;
    for (const char *name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        qputenv(name, QFile::encodeName(home.path() + u'/' + QString::fromLatin1(name).toLower()));
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(u"tavren.*=false"_s);
    SettingsStore::instance().open(home.filePath(u"settings.json"_s));
    NoProxy noProxy;
    SystemProxy::setInstance(&noProxy);

    std::printf("longest gap between turns of the event loop (5 ms timer); goal <= 50 ms\n");
    const Gaps idle = idleLoop(10s);
    std::printf("   idle event loop for 10 s (the machine's own noise): longest gap %lld ms\n",
                static_cast<long long>(idle.longest));
    controlPortThatNeverAnswers(home.filePath(u"control"_s));
    discoveryCandidates();
    cacheFirstStarts(home.filePath(u"start"_s));
    ServiceRegistry::instance().reset();
    SystemProxy::setInstance(nullptr);
    // Before the folder goes: a later flush would write the file again.
    SettingsStore::instance().close();
    return 0;
}
