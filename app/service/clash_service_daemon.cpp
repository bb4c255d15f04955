// ClashService: cache-first start, background work and close.
#include "service/clash_service.h"

#include "bean/json_text.h"
#include "generated_bindings/native_library.h"
#include "service/clash/core_process.h"
#include "service/clash/system_proxy_control.h"
#include "runtime/async.h"
#include "runtime/logging.h"
#include "runtime/settings_store.h"
#include "service/notification_service.h"
#include "service/subscription_cache_service.h"
#include "translation/clash_translation.h"

#include <QCoroFuture>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace tavren {

// Brings a signed-in run up from cached data, refreshes it in the background and winds it down
// again. Start-up reads the cached configuration and nodes first, then starts the traffic timer,
// schedules a delayed refresh from the subscription and queues a clearing of the system proxy.
// These steps overlap with closing, so the coroutines take a RunFence and test it after a wait
// before touching the object again. Closing moves m_runs on before its first wait, which makes the
// fences of the ended run fail.
QCoro::Task<> ClashService::initDaemon()
{
    qCDebug(lcClash) << "init clash service";
    qCInfo(lcClash).noquote() << u"优先从缓存加载节点信息"_s;
    const RunFence fence = m_runs.fence();
    try {
        co_await loadProxiesFromCacheFirst();
    } catch (...) {
        qCCritical(lcClash).noquote()
            << u"从缓存加载代理信息失败: "_s + describeException(std::current_exception());
    }
    if (!fence)
        co_return;
    startTrafficMonitoring();
    updateProxiesInBackground();
    initBackgroundTasks();
}

// The steps fail separately: an unreadable configuration or a failed port check is logged, and the
// cached nodes are still loaded.
QCoro::Task<> ClashService::loadProxiesFromCacheFirst()
{
    const RunFence fence = m_runs.fence();
    co_await loadCachedConfigFile();
    if (!fence)
        co_return;
    try {
        getCurrentClashConfig();
        qCInfo(lcClash).noquote() << u"配置信息加载成功"_s;
    } catch (...) {
        qCWarning(lcClash).noquote() << u"配置信息加载失败: "_s + describeException(std::current_exception());
    }
    try {
        co_await checkPort();
    } catch (...) {
        qCWarning(lcClash).noquote() << u"配置信息加载失败: "_s + describeException(std::current_exception());
    }
    std::optional<nlohmann::ordered_json> cached = co_await m_cache.getCachedProxiesData();
    if (!fence)
        co_return;
    // A missing or empty cache entry leaves the node list as it is; the background refresh is then
    // the first to fill it.
    if (cached && !cached->empty()) {
        co_await setProxiesAsync(std::move(*cached));
        if (!fence)
            co_return;
        co_await updateNowProxyName();
        qCInfo(lcClash).noquote() << u"缓存代理信息加载成功，节点立即可用"_s;
        qCInfo(lcClash).noquote() << u"使用缓存节点，后台更新中..."_s;
    } else {
        qCWarning(lcClash).noquote() << u"没有缓存的代理信息，等待网络获取"_s;
    }
}

QCoro::Task<> ClashService::loadCachedConfigFile()
{
    return m_profiles->loadCachedConfigFile();
}

void ClashService::startTrafficMonitoring()
{
    // Each sign-in's daemon had its own timer; the one left from an earlier sign-in is stopped
    // here (closeClashDaemon stops it too), so one timer samples the core at a time.
    for (QTimer *old : std::as_const(m_trafficTimers))
        old->deleteLater();
    m_trafficTimers.clear();
    auto *timer = new QTimer(this);
    timer->setInterval(m_options.trafficInterval);
    connect(timer, &QTimer::timeout, this, [this] {
        try {
            const QString text = m_core->ffi().get_traffic();
            auto decoded = parseJson(text.toUtf8());
            if (!decoded || !decoded->is_object())
                return;
            // Both values are read before either is stored, so a reply without "Down" throws here
            // and changes neither speed. The division scales by 1024: a raw 2048 becomes 2.0.
            const double up = (*decoded).at("Up").get<double>() / 1024.0;
            const double down = (*decoded).at("Down").get<double>() / 1024.0;
            m_uploadSpeed = up;
            emit uploadSpeedChanged();
            m_downloadSpeed = down;
            emit downloadSpeedChanged();
        } catch (...) {
            // the next tick tries again
        }
    });
    m_trafficClosed = false;
    // The timer is created and listed even with sampling off, so that setTrafficSampling(true)
    // finds one to start.
    if (m_trafficSampling)
        timer->start();
    m_trafficTimers.append(timer);
}

// The wish is recorded even when no timer can act on it, because startTrafficMonitoring reads it
// for the next run. After closing, the stopped timer is still in the list, and m_trafficClosed
// keeps it from being started again.
void ClashService::setTrafficSampling(bool on)
{
    m_trafficSampling = on;
    if (m_trafficClosed || m_trafficTimers.isEmpty())
        return;
    QTimer *current = m_trafficTimers.constLast();
    // QTimer::start() on a running timer begins its interval anew, so repeated "on" calls without
    // the isActive() test would keep putting off the next sample.
    if (on && !current->isActive())
        current->start();
    else if (!on)
        current->stop();
}

// Counts running timers, not listed ones: it gives 0 while sampling is off and after closing,
// though the list still holds the stopped timer.
int ClashService::trafficTimerCount() const
{
    int running = 0;
    for (QTimer *timer : m_trafficTimers)
        running += timer->isActive() ? 1 : 0;
    return running;
}

void ClashService::updateProxiesInBackground()
{
    const RunFence fence = m_runs.fence();
    // Two guards cover the delay: the context object cancels the shot if the service is destroyed,
    // and the captured fence drops it if the run ended while the service lives on.
    QTimer::singleShot(m_options.backgroundRefreshDelay, this, [this, fence] {
        if (fence)
            startDetached(runBackgroundRefresh(fence), "background refresh");
    });
}

// Takes the fence from the moment of scheduling instead of making its own, so it stays tied to the
// run that asked for it. A false result keeps the present nodes and only checks the configuration;
// an exception leads to the cache fallback at the end.
QCoro::Task<> ClashService::runBackgroundRefresh(RunFence fence)
{
    // C++ allows no co_await inside a catch handler, so the handler only sets this flag and the
    // fallback waits after it.
    bool failed = false;
    try {
        qCInfo(lcClash).noquote() << u"后台开始更新代理信息"_s;
        const bool result = co_await reloadProxies();
        if (!fence) {
            qCInfo(lcClash).noquote() << u"后台代理更新已随登录结束"_s;
            co_return;
        }
        qCDebug(lcClash).noquote() << u"后台代理更新结果: "_s + (result ? u"true"_s : u"false"_s);
        if (result) {
            co_await reload();
            if (!fence)
                co_return;
            co_await updateNowProxyName();
            if (!fence)
                co_return;
            // With its own try, a failed configuration read is just logged and does not set off
            // the node fallback below.
            try {
                getCurrentClashConfig();
                co_await checkPort();
                qCInfo(lcClash).noquote() << u"后台配置信息更新成功"_s;
            } catch (...) {
                qCWarning(lcClash).noquote()
                    << u"后台配置信息更新失败: "_s + describeException(std::current_exception());
            }
            qCInfo(lcClash).noquote() << u"后台代理更新成功，节点信息已刷新"_s;
        } else {
            qCWarning(lcClash).noquote() << u"后台代理更新失败，继续使用缓存"_s;
            try {
                getCurrentClashConfig();
                co_await checkPort();
                qCInfo(lcClash).noquote() << u"离线模式配置检查完成"_s;
            } catch (...) {
                qCWarning(lcClash).noquote()
                    << u"离线模式配置检查失败: "_s + describeException(std::current_exception());
            }
        }
    } catch (...) {
        qCCritical(lcClash).noquote()
            << u"后台代理更新异常: "_s + describeException(std::current_exception());
        failed = true;
    }
    // Reached with failed set when the refresh threw. Nodes already held, from the cache for
    // instance, are kept; the core and cache are asked again only if there are none.
    if (failed && fence && !hasProxies()) {
        co_await getProxiesWithCache();
        if (!fence)
            co_return;
        co_await updateNowProxyName();
    }
}

void ClashService::initBackgroundTasks()
{
    const RunFence fence = m_runs.fence();
    // A zero delay runs this from the event loop, after the current call has returned, so start-up
    // does not wait for the clearing.
    QTimer::singleShot(0, this, [this, fence] {
        if (fence)
            startDetached(runBackgroundClear(), "background clear");
    });
}

QCoro::Task<> ClashService::runBackgroundClear()
{
    try {
        co_await clearSystemProxy(true);
        qCDebug(lcClash) << "系统代理清理完成";
    } catch (...) {
        qCCritical(lcClash).noquote()
            << u"后台任务执行失败: "_s + describeException(std::current_exception());
    }
}

// Replaces ports the core reports as 0, then reads the configuration back so that m_configEntity
// shows the result. Does nothing without a loaded entity, so getCurrentClashConfig must have
// succeeded before. Throws if the configuration cannot be read back.
QCoro::Task<> ClashService::checkPort()
{
    if (!m_configEntity)
        co_return;
    std::vector<std::pair<std::string, int>> fixes;
    // An absent port is left alone; only a present 0 is replaced. With port 0, mixed-port 7000 and
    // no socks-port, the list holds just the "port" entry.
    if (m_configEntity->port && *m_configEntity->port == 0)
        fixes.emplace_back("port", s_configuredHttpPort);
    if (m_configEntity->mixedPort && *m_configEntity->mixedPort == 0)
        fixes.emplace_back("mixed-port", kMixedPort);
    if (m_configEntity->socksPort && *m_configEntity->socksPort == 0)
        fixes.emplace_back("socks-port", s_configuredSocksPort);
    if (fixes.empty())
        co_return;
    // Each change binds a listener on the core's own thread, which may be busy probing
    // thousands of nodes at start: the GUI thread does not wait for it. The binding is
    // process-wide and outlives this object.
    const RunFence fence = m_runs.fence();
    // The job captures this pointer and a copy of the list, not the service, so it can finish
    // after the service is gone.
    NativeLibrary *ffi = &m_core->ffi();
    struct Outcome {
        QStringList failures;
        QString configs;
        QString readFailure;
    };
    // A named future: GCC 12 destroys temporaries made inside co_await twice.
    QFuture<Outcome> job = QtConcurrent::run([ffi, fixes] {
        Outcome result;
        // Each field has its own call and its own try, so an exception for one port does not stop
        // the others from being attempted.
        for (const auto &[key, value] : fixes) {
            try {
                nlohmann::ordered_json field = nlohmann::ordered_json::object();
                field[key] = value;
                ffi->change_config_field(toJsonQString(field));
            } catch (...) {
                result.failures << describeException(std::current_exception());
            }
        }
        try {
            result.configs = ffi->get_configs();
        } catch (...) {
            result.readFailure = describeException(std::current_exception());
        }
        return result;
    });
    const Outcome outcome = co_await job;
    if (!fence)
        co_return;
    for (const QString &failure : outcome.failures)
        qCCritical(lcClash).noquote() << u"change_config_field failed: "_s + failure;
    // A configuration that cannot be read back is the caller's to hear about.
    if (!outcome.readFailure.isEmpty())
        throw std::runtime_error(outcome.readFailure.toStdString());
    // The entity is replaced here, after the fence test, and not in the job, which must not touch
    // the service.
    applyConfigText(outcome.configs);
}

QCoro::Task<> ClashService::closeClashDaemon()
{
    qCDebug(lcClash) << "closing daemon";
    // Everything of the signed-in run ends here, before the first wait.
    m_runs.next();
    // From here reloadProxies, reload and updateNowProxyName return without doing their work.
    m_closed = true;
    // Must come after next(): a fence taken before it would already have failed, and the lock
    // would never be released below.
    const RunFence fence = m_runs.fence();
    // The traffic sampling belongs to the signed-in run.
    for (QTimer *timer : std::as_const(m_trafficTimers))
        timer->stop();
    m_trafficClosed = true;
    // A set still on its way would otherwise land after this clear and stay.
    co_await m_systemProxy->settled();
    if (isSystemProxy()) {
        try {
            co_await clearSystemProxy(false);
        } catch (...) {
            // Told to the user by the facility's toast; the lock goes all the same.
            qCCritical(lcClash).noquote()
                << u"clear system proxy at close failed: "_s + describeException(std::current_exception());
        }
    }
    // A sign-in that came meanwhile holds the lock by now.
    if (!fence)
        co_return;
    releaseLock();
}

QCoro::Task<> ClashService::showRunningNotice()
{
    // Nothing of this object is read after the wait.
#if !defined(Q_OS_WIN)
    auto &registry = ServiceRegistry::instance();
    if (registry.isRegistered<NotificationService>()) {
        QString text = translate(u"Is running"_s);
        co_await registry.find<NotificationService>().showNotification(std::move(text));
    }
#else
    // Makes the function a coroutine on Windows too, where its body would otherwise hold no
    // co_await or co_return and return no task.
    co_return;
#endif
}

} // namespace tavren
