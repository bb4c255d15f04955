// ClashService: observable state, construction, init and the single-instance lock.
#include "service/clash_service.h"

#include "build_values.h"
#include "generated_bindings/native_library.h"
#include "platform/desktop.h"
#include "runtime/async.h"
#include "runtime/http_client.h"
#include "runtime/logging.h"
#include "runtime/settings_store.h"
#include "service/clash/core_process.h"
#include "service/clash/local_core_access.h"
#include "service/clash/system_proxy_control.h"
#include "service/subscription_cache_service.h"
#include "translation/clash_translation.h"

#include <QJsonDocument>
#include <QStandardPaths>
#include <QTimer>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace tavren {

// These hold until init reads "http-port" and "socks-port" from the store, and the same two
// numbers are its fallbacks. Being static, they are shared by the whole process.
int ClashService::s_configuredHttpPort = 12346;
int ClashService::s_configuredSocksPort = 12347;

// Sets the members whose default depends on the build or the platform; the rest have theirs in the
// header. supportDirectory stays empty, which makes init ask the platform for it.
ClashServiceOptions::ClashServiceOptions()
    : libraryFile(NativeLibrary::defaultFileName()), delayTestUrl(QString::fromUtf8(build::delayTestUrl)),
      desktop(isDesktop()),
#if defined(Q_OS_WIN)
      setsSocksProxy(false)
#else
      setsSocksProxy(true)
#endif
{
}

// Members are built in the order the header declares them, so m_options, m_runs and m_core must
// stay declared ahead of the parts that receive them here. The options parameter has been moved
// from by then, which is why the initialisers read m_options.
ClashService::ClashService(SubscriptionCacheService &cache, ClashServiceOptions options, QObject *parent)
    : QObject(parent), m_cache(cache), m_options(std::move(options)),
      m_core(std::make_unique<CoreProcess>(m_options.libraryFile)),
      m_profiles(new ProfileManager(*m_core, m_cache, m_runs,
                                    {m_options.controlPort, m_options.controlConnectTimeout,
                                     m_options.controlRequestTimeout},
                                    this)),
      m_nodes(new NodeSelection(m_core->ffi(), m_cache, m_runs, m_options.delayTestUrl, m_options.delayGuard, this)),
      m_systemProxy(new SystemProxyControl(m_options.desktop, m_options.setsSocksProxy, SettingsStore::instance(), this))
{
    // The parts' signals are passed on unchanged, so a listener needs to know this object only.
    connect(m_systemProxy, &SystemProxyControl::enabledChanged, this, &ClashService::systemProxyEnabledChanged);
    connect(m_profiles, &ProfileManager::currentYamlChanged, this, &ClashService::currentYamlChanged);
    connect(m_profiles, &ProfileManager::profileFilesChanged, this, &ClashService::profileFilesChanged);
    connect(m_profiles, &ProfileManager::loadingChanged, this, &ClashService::loadingChanged);
    connect(m_profiles, &ProfileManager::toastRequested, this, &ClashService::toastRequested);
    connect(m_nodes, &NodeSelection::proxiesChanged, this, &ClashService::proxiesChanged);
    connect(m_nodes, &NodeSelection::nowProxyNameChanged, this, &ClashService::nowProxyNameChanged);
    connect(m_nodes, &NodeSelection::delaysChanged, this, &ClashService::delaysChanged);
    connect(m_nodes, &NodeSelection::delayUpdated, this, &ClashService::delayUpdated);
    // After a switch the core's state is read again.
    connect(m_profiles, &ProfileManager::switched, this, [this] { startDetached(reload(), "reload"); });
    // A slot cannot wait for a coroutine, so the reload is started detached and the code that
    // emitted the signal goes on without it.
    connect(m_nodes, &NodeSelection::switched, this, [this] { startDetached(reload(), "reload"); });
    // A failed switch is told to the user, with its reason.
    connect(m_systemProxy, &SystemProxyControl::failed, this, [this](bool turningOn, const QString &reason) {
        // Only the heading is translated; the reason follows as it came, for example "mixedPort无效
        // (0)" after the heading for a failed switch-on.
        emit toastRequested(translate(turningOn ? u"开启系统代理失败"_s : u"关闭系统代理失败"_s) + u": "_s + reason);
    });
}

ClashService::ClashService() : ClashService(ServiceRegistry::instance().find<SubscriptionCacheService>()) {}

// Fences share ownership of the run state, so a step resumed after this object is freed can still
// read that its owner is gone.
ClashService::~ClashService()
{
    // Steps still waiting somewhere find their owner gone when they resume.
    m_runs.close();
}

HttpClient &ClashService::controlClient()
{
    // The qualified name is needed: a plain controlClient() would find this member again and
    // recurse without end.
    return tavren::controlClient();
}

SettingsStore &ClashService::settings() const
{
    return SettingsStore::instance();
}

QString ClashService::clashDirectory() const
{
    return m_core->directory();
}

bool ClashService::holdsLock() const
{
    return m_core->holdsLock();
}

// Has no wait of its own, so its steps run straight through in order. An exception from one of
// them skips the later ones, including both timers, yet the previous run has already ended by
// then.
QCoro::Task<ClashService *> ClashService::init()
{
    // A new run: whatever an earlier one left waiting stops where it resumes.
    m_runs.next();
    m_closed = false;
    // Taken after next(), or it would belong to the run that just ended. On the first init the
    // count goes from 0 to 1 and this fence holds 1; the next init makes it 2 and the fence fails.
    const RunFence fence = m_runs.fence();

    // 1. support directory
    QString support = m_options.supportDirectory;
    if (support.isEmpty())
        support = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // The platform may give no directory either; this stops init before the store or the core is
    // touched.
    if (support.isEmpty())
        throw std::runtime_error("no application support directory");

    // 2. ports
    auto &store = settings();
    // A port missing from the store falls back to its default, whereas "mixed-port" is overwritten
    // with kMixedPort on every init, whatever was stored.
    s_configuredHttpPort = int(store.getInt(u"http-port"_s).value_or(12346));
    s_configuredSocksPort = int(store.getInt(u"socks-port"_s).value_or(12347));
    store.setInt(u"mixed-port"_s, kMixedPort);

    // 3. the control interface's client is controlClient(), fixed at 127.0.0.1:22345.

    // 4. to 6. directory, database, start-up configuration
    m_core->prepare(support);

    // 7.
    acquireLock();

    // 8.
    m_core->start(m_options.controlPort);

    // 9. the daemon runs once init has returned
    if (m_options.runDaemon)
        QTimer::singleShot(0, this, [this, fence] {
            // The run can end between scheduling and the timer's turn in the event loop, so the
            // fence is asked before the daemon starts.
            if (fence)
                startDetached(initDaemon(), "init daemon");
        });
    qCDebug(lcClash) << "init cs ok.";
    // 10.
    if (m_options.runDaemon)
        QTimer::singleShot(m_options.runningNoticeDelay, this, [this, fence] {
            // With the default delay of 3000 ms, a sign-out and new sign-in after one second leave
            // this timer pending. Its fence is from the older run, so only the newer run's notice
            // is shown.
            if (fence)
                startDetached(showRunningNotice(), "running notice");
        });
    ClashService *self = this;
    co_return self;
}

void ClashService::acquireLock()
{
    m_core->acquireLock();
}

void ClashService::releaseLock()
{
    m_core->releaseLock();
}

void ClashService::setNowProxyName(const QString &name)
{
    m_nodes->setNowProxyName(name);
}

QString ClashService::mode() const
{
    // Both a missing record and a record without a mode give "direct".
    if (m_configEntity && m_configEntity->mode)
        return *m_configEntity->mode;
    return u"direct"_s;
}

QVariant ClashService::configEntityVariant() const
{
    if (!m_configEntity)
        return {};
    // The two JSON libraries share no type, so the record crosses over as text.
    const QByteArray text = QByteArray::fromStdString(m_configEntity->toJson().dump());
    return QJsonDocument::fromJson(text).toVariant();
}

QStringList ClashService::profileFileList() const
{
    return m_profiles->profileFileList();
}

void ClashService::setProxies(nlohmann::ordered_json proxies)
{
    m_nodes->setProxies(std::move(proxies));
}

QCoro::Task<> ClashService::setProxiesAsync(nlohmann::ordered_json proxies)
{
    return m_nodes->setProxiesAsync(std::move(proxies));
}

void ClashService::setConfigEntity(std::optional<ClashConfigEntity> entity)
{
    m_configEntity = std::move(entity);
    emit configEntityChanged();
    // Comes after the assignment because mode() reads m_configEntity; clearing the record passes
    // on "direct". Directly connected listeners of configEntityChanged run before the node part
    // learns the mode.
    m_nodes->setMode(mode());
}

void ClashService::setDelay(const QString &name, int value)
{
    m_nodes->setDelay(name, value);
}

QStringList ClashService::selectors() const
{
    try {
        // getSelectors throws on a malformed document; a screen gets an empty list instead.
        return getSelectors();
    } catch (const std::exception &) {
        return {};
    }
}

// --- QML wrappers

QCoro::QmlTask ClashService::setSystemProxyQml()
{
    return setSystemProxy();
}

QCoro::QmlTask ClashService::clearSystemProxyQml(bool permanent)
{
    // The page only shows the resulting flag: a failure is logged here, never rejected.
    return [](ClashService *self, bool permanent) -> QCoro::Task<> {
        // self and permanent are parameters rather than captures: parameters are copied into the
        // coroutine's frame, while captures would go with the lambda object when this function
        // returns.
        try {
            co_await self->clearSystemProxy(permanent);
        } catch (...) {
            qCCritical(lcClash).noquote()
                << u"clear system proxy failed: "_s + describeException(std::current_exception());
        }
    }(this, permanent);
}

bool ClashService::changeConfigFieldQml(const QString &key, const QVariant &value)
{
    // A QJsonDocument holds only an array or an object at its top, so a bare value travels in a
    // list of one: "global" becomes ["global"] and at(0) takes it out again.
    const QByteArray text = QJsonDocument::fromVariant(QVariantList{value}).toJson(QJsonDocument::Compact);
    nlohmann::ordered_json decoded = nlohmann::ordered_json::parse(text.toStdString(), nullptr, false);
    // The parse above is told not to throw; text it cannot read gives a discarded value, which is
    // no array and ends here as false.
    if (!decoded.is_array() || decoded.empty())
        return false;
    try {
        return changeConfigField(key, decoded.at(0));
    } catch (...) {
        qCWarning(lcClash).noquote() << u"re-reading the configuration failed: "_s +
                                            describeException(std::current_exception());
        // No exception is let out to QML, so the caller sees the same false as for a change that
        // was not applied; the log holds the difference.
        return false;
    }
}

// Nothing is caught here or in the two wrappers below, so a failure travels on in the returned
// task.
QCoro::QmlTask ClashService::updateNowProxyNameQml()
{
    return updateNowProxyName();
}

QCoro::QmlTask ClashService::testAllProxiesQml(const QStringList &names)
{
    return testAllProxies(names);
}

QCoro::QmlTask ClashService::reloadProxiesQml()
{
    return reloadProxies();
}

} // namespace tavren
