// ClashService: observable state, construction, init and the single-instance lock.
#include "service/clash_service.h"

#include "build_values.h"
#include "generated_bindings/native_library.h"
#include "platform/desktop.h"
#include "runtime/async.h"
#include "runtime/http_client.h"
#include "runtime/logging.h"
#include "runtime/settings_store.h"
#include "service/clash/local_core_access.h"
#include "service/clash/system_proxy_control.h"
#include "service/subscription_cache_service.h"
#include "translation/clash_translation.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#if defined(Q_OS_WIN)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace tavren {

int ClashService::s_configuredHttpPort = 12346;
int ClashService::s_configuredSocksPort = 12347;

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

ClashService::ClashService(SubscriptionCacheService &cache, ClashServiceOptions options, QObject *parent)
    : QObject(parent), m_cache(cache), m_options(std::move(options)),
      m_ffi(loadClashFFI(m_options.libraryFile)), m_groups(new ProxyGroupModel(this)),
      m_systemProxy(new SystemProxyControl(m_options.desktop, m_options.setsSocksProxy, SettingsStore::instance(), this))
{
    connect(this, &ClashService::delayUpdated, m_groups, &ProxyGroupModel::setDelay);
    connect(m_systemProxy, &SystemProxyControl::enabledChanged, this, &ClashService::systemProxyEnabledChanged);
    // A failed switch is told to the user, with its reason.
    connect(m_systemProxy, &SystemProxyControl::failed, this, [this](bool turningOn, const QString &reason) {
        emit toastRequested(translate(turningOn ? u"开启系统代理失败"_s : u"关闭系统代理失败"_s) + u": "_s + reason);
    });
}

ClashService::ClashService() : ClashService(ServiceRegistry::instance().find<SubscriptionCacheService>()) {}

ClashService::~ClashService()
{
    releaseLock();
}

HttpClient &ClashService::controlClient()
{
    static HttpClient client([] {
        HttpClientOptions options;
        options.headers = controlHeaders();
        return options;
    }());
    return client;
}

SettingsStore &ClashService::settings() const
{
    return SettingsStore::instance();
}

QString ClashService::configPath() const
{
    return QDir(m_clashDirectory).filePath(u"config.yaml"_s);
}

QString ClashService::profilePath() const
{
    return QDir(m_clashDirectory).filePath(QString::fromLatin1(kProfileName) + u".yaml"_s);
}

namespace {
QByteArray readAsset(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error((u"missing asset "_s + path + u": "_s + file.errorString()).toStdString());
    return file.readAll();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    writePrivateFile(path, bytes);
}
} // namespace

QCoro::Task<ClashService *> ClashService::init()
{
    // 1. support directory
    QString support = m_options.supportDirectory;
    if (support.isEmpty())
        support = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (support.isEmpty())
        throw std::runtime_error("no application support directory");

    // 2. ports
    auto &store = settings();
    s_configuredHttpPort = int(store.getInt(u"http-port"_s).value_or(12346));
    s_configuredSocksPort = int(store.getInt(u"socks-port"_s).value_or(12347));
    store.setInt(u"mixed-port"_s, kMixedPort);

    // 3. the control interface's client is controlClient(), fixed at 127.0.0.1:22345.

    // 4. directory
    m_clashDirectory = QDir(support).filePath(u"clash"_s);
    if (!makePrivateDirectory(m_clashDirectory))
        throw std::runtime_error((u"cannot create "_s + m_clashDirectory).toStdString());
    const QString databasePath = QDir(m_clashDirectory).filePath(u"Country.mmdb"_s);

    // 5. the database only when none is there; 6. the start-up configuration always
    const QByteArray database = readAsset(u":/assets/tp/clash/Country.mmdb"_s);
    if (!QFile::exists(databasePath))
        writeFile(databasePath, database);
    const QString startConfig = QString::fromUtf8(readAsset(u":/assets/tp/clash/config.yaml"_s));
    writeFile(configPath(), restrictToLocalUse(startConfig, controlSecret()).toUtf8());

    // 7.
    acquireLock();

    // 8.
    m_ffi.set_home_dir(m_clashDirectory);
    m_ffi.clash_init(m_clashDirectory);
    m_ffi.set_config(configPath());
    m_ffi.set_ext_controller(static_cast<unsigned long long>(m_options.controlPort));
    if (m_ffi.parse_options() == 0)
        qCDebug(lcClash) << "parse ok";

    // 9. the daemon runs once init has returned
    if (m_options.runDaemon)
        QTimer::singleShot(0, this, [this] { startDetached(initDaemon(), "init daemon"); });
    qCDebug(lcClash) << "init cs ok.";
    // 10.
    if (m_options.runDaemon)
        QTimer::singleShot(m_options.runningNoticeDelay, this,
                           [this] { startDetached(showRunningNotice(), "running notice"); });
    ClashService *self = this;
    co_return self;
}

void ClashService::acquireLock()
{
    const QString path = QDir(m_clashDirectory).filePath(u"clash.lock"_s);
    try {
        // A new handle every time: a repeated init takes the lock again.
        releaseLock();
#if defined(Q_OS_WIN)
        HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(path.utf16()), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            throw std::runtime_error("cannot open " + path.toStdString());
        OVERLAPPED whole{};
        if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                        &whole)) {
            CloseHandle(handle);
            throw std::runtime_error("lock held by another instance");
        }
        m_lockFd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
#else
        const QByteArray native = QFile::encodeName(path);
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot open " + path.toStdString() + ": " + std::strerror(errno));
        ::fchmod(fd, 0600); // one left by an earlier version may be open to others
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            throw std::runtime_error(std::string("flock: ") + std::strerror(error));
        }
        m_lockFd = fd;
#endif
    } catch (...) {
        qCCritical(lcClash).noquote()
            << u"acquire lock error: "_s + describeException(std::current_exception());
    }
}

void ClashService::releaseLock()
{
    if (m_lockFd < 0)
        return;
#if defined(Q_OS_WIN)
    _close(m_lockFd); // closing the handle drops the lock
#else
    ::flock(m_lockFd, LOCK_UN);
    ::close(m_lockFd);
#endif
    m_lockFd = -1;
}

void ClashService::setNowProxyName(const QString &name)
{
    if (m_nowProxyName == name)
        return;
    m_nowProxyName = name;
    emit nowProxyNameChanged();
}

QString ClashService::mode() const
{
    if (m_configEntity && m_configEntity->mode)
        return *m_configEntity->mode;
    return u"direct"_s;
}

QVariant ClashService::configEntityVariant() const
{
    if (!m_configEntity)
        return {};
    const QByteArray text = QByteArray::fromStdString(m_configEntity->toJson().dump());
    return QJsonDocument::fromJson(text).toVariant();
}

QStringList ClashService::profileFileList() const
{
    QStringList list(m_profileFiles.begin(), m_profileFiles.end());
    list.sort();
    return list;
}

void ClashService::setLoading(bool on)
{
    const bool before = loading();
    m_loading += on ? 1 : -1;
    if (before != loading())
        emit loadingChanged();
}

void ClashService::setProxies(nlohmann::ordered_json proxies)
{
    m_proxies = proxies.is_object() ? std::move(proxies) : nlohmann::ordered_json::object();
    emit proxiesChanged();
    refreshGroups();
}

void ClashService::setConfigEntity(std::optional<ClashConfigEntity> entity)
{
    const QString before = mode();
    m_configEntity = std::move(entity);
    emit configEntityChanged();
    if (before != mode())
        refreshGroups();
}

void ClashService::setDelay(const QString &name, int value)
{
    m_delays.insert(name, value);
    emit delaysChanged();
    emit delayUpdated(name, value);
}

void ClashService::refreshGroups()
{
    QStringList names;
    try {
        names = getSelectors();
    } catch (const std::exception &e) {
        qCWarning(lcClash).noquote() << u"groups not shown: "_s + QString::fromUtf8(e.what());
    }
    const auto found = m_proxies.find("proxies");
    const nlohmann::ordered_json table =
        found != m_proxies.end() && found->is_object() ? *found : nlohmann::ordered_json::object();
    m_groups->update(table, names, m_delays);
}

QStringList ClashService::selectors() const
{
    try {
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
    const QByteArray text = QJsonDocument::fromVariant(QVariantList{value}).toJson(QJsonDocument::Compact);
    nlohmann::ordered_json decoded = nlohmann::ordered_json::parse(text.toStdString(), nullptr, false);
    if (!decoded.is_array() || decoded.empty())
        return false;
    try {
        return changeConfigField(key, decoded.at(0));
    } catch (...) {
        qCWarning(lcClash).noquote() << u"re-reading the configuration failed: "_s +
                                            describeException(std::current_exception());
        return false;
    }
}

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
