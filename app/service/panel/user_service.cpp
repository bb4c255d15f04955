#include "service/panel/user_service.h"

#include "bean/json_text.h"
#include "bean/json_variant.h"
#include "constant/constant.h"
#include "platform/data_protection.h"
#include "runtime/async.h"
#include "runtime/logging.h"
#include "runtime/service_registry.h"
#include "runtime/settings_store.h"
#include "service/clash_service.h"
#include "service/sign_out_cleanup.h"
#include "service/subscription_cache_service.h"

#include <QCoroTimer>
#include <QPointer>
#include <QTimer>

#include <memory>
#include <utility>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace tavren {

namespace {

// One user-record request racing its time limit. Shared, so that a late answer finds live state.
struct UserInfoRace {
    std::optional<UserInfo> value;
    std::exception_ptr error;
    bool done = false;
    QTimer wake;
};

// Takes the proxy by value: it must outlive a service that goes away mid-request.
QCoro::Task<> fetchUserInfo(PanelProxy proxy, QString token, std::shared_ptr<UserInfoRace> race)
{
    try {
        race->value = co_await proxy.getUserInfo(token);
    } catch (...) {
        race->error = std::current_exception();
    }
    race->done = true;
    // Wake the waiter at once; after the limit nobody waits and the answer is dropped.
    if (race->wake.isActive())
        race->wake.start(0);
}
} // namespace

UserService::UserService(SubscriptionCacheService &cache, QObject *parent)
    : UserService(cache, SettingsStore::instance(), DataProtection::instance(), Timing{}, parent)
{
}

UserService::UserService(SubscriptionCacheService &cache, SettingsStore &settings, DataProtection &protection,
                         Timing timing, QObject *parent)
    : QObject(parent), m_cache(cache), m_settings(settings), m_protection(protection), m_timing(timing)
{
    // The subscription address follows the registered service, not the newest one built: a
    // splash retry builds a second service that the registry discards.
    static const bool installed = [] {
        Constant::setSubscribeSource(&typeid(UserService), []() -> std::optional<Subscribe> {
            const ServiceRegistry &registry = ServiceRegistry::instance();
            if (!registry.isRegistered<UserService>())
                return std::nullopt;
            return registry.find<UserService>().subscribe();
        });
        return true;
    }();
    Q_UNUSED(installed);
}

UserService::~UserService() = default;

// ---- token --------------------------------------------------------------------------------

std::optional<QString> UserService::getToken()
{
    if (m_token)
        return m_token;
    const QString stored = m_settings.getString(QString::fromLatin1(kTokenKey)).value_or(QString());
    // Answers at once: a protected value is opened by loadToken(), which init() and isLogin()
    // wait for; only a value from before protection existed can be read here.
    if (stored.isEmpty() || DataProtection::isProtected(stored))
        return m_token;
    m_token = stored;
    rememberLogSecret(m_token.value_or(QString()));
    emit tokenChanged();
    startDetached(_reprotectToken(stored), "token protection");
    return m_token;
}

QCoro::Task<std::optional<QString>> UserService::loadToken()
{
    if (m_token)
        co_return copyOf(m_token);
    const QString stored = m_settings.getString(QString::fromLatin1(kTokenKey)).value_or(QString());
    if (stored.isEmpty())
        co_return std::nullopt;
    if (!DataProtection::isProtected(stored)) {
        m_token = stored;
        rememberLogSecret(m_token.value_or(QString()));
        emit tokenChanged();
        co_await _reprotectToken(stored);
        co_return stored;
    }
    QPointer<UserService> self(this);
    const quint64 generation = m_tokenGeneration;
    const std::optional<QString> plain = co_await m_protection.unprotectAsync(stored);
    if (!self)
        co_return std::nullopt;
    if (generation != m_tokenGeneration || m_token) // set or cleared meanwhile: that one holds
        co_return copyOf(m_token);
    if (!plain) {
        qCWarning(lcUserService).noquote()
            << u"stored token cannot be opened on this account; sign in again"_s;
        co_return std::nullopt;
    }
    if (plain->isEmpty())
        co_return std::nullopt;
    m_token = plain;
    rememberLogSecret(m_token.value_or(QString()));
    emit tokenChanged();
    co_return copyOf(m_token);
}

QCoro::Task<> UserService::_reprotectToken(QString plain)
{
    // A token from before protection existed: store it protected from now on. Without
    // protection it stays as it was; it is not ours to drop.
    QPointer<UserService> self(this);
    const quint64 generation = m_tokenGeneration;
    const std::optional<QString> sealed = co_await m_protection.protectAsync(plain);
    if (!self || generation != m_tokenGeneration || !sealed)
        co_return;
    if (m_settings.getString(QString::fromLatin1(kTokenKey)).value_or(QString()) == plain)
        m_settings.setString(QString::fromLatin1(kTokenKey), *sealed);
}

void UserService::setToken(const QString &token)
{
    m_token = token;
    rememberLogSecret(m_token.value_or(QString()));
    ++m_tokenGeneration;
    emit tokenChanged();
    startDetached(_storeToken(token), "token storage");
}

QCoro::Task<bool> UserService::logout()
{
    try {
        clearToken();
        Constant::forgetSubUrl();
        auto &registry = ServiceRegistry::instance();
        ClashService &clash = registry.find<ClashService>();
        QString startUpProfile = u"config"_s;
        co_await clash.changeYamlByName(std::move(startUpProfile));
        // The switch back's reload reads the start-up profile's nodes off the GUI thread: they
        // take the place of this user's before the run ends, which would drop them.
        co_await clash.proxiesSettled();
        clash.setNowProxyName(QString());
        // Waited for: the close's own steps (the system proxy's clear) must be over before the
        // login page lets the next user in, or they would undo what the next run sets. The
        // control client and the facility bound the wait.
        co_await clash.closeClashDaemon();
        const bool deleted = registry.remove<ClashService>();
        qCInfo(lcUserService).noquote() << u"delete cs rv: "_s + (deleted ? u"true"_s : u"false"_s);
        setUserInfo(std::nullopt);
    } catch (...) {
        qCCritical(lcUserService).noquote() << u"logout error: "_s + describeException(std::current_exception());
    }
    // Nothing of this user stays for the next one, in memory or on disk; the settings are
    // saved before the login page shows.
    setUserInfo(std::nullopt);
    setSubscribe(std::nullopt);
    m_cachedIsLogin.reset();
    co_await removeSignedOutUserData(m_settings, defaultSignOutCleanupPlaces());
    setSubscribeLoaded(false);
    setPageUrlsLoaded(false);
    co_return true;
}

void UserService::clearToken()
{
    m_token.reset();
    ++m_tokenGeneration; // a protection still under way for the old token must not store it
    emit tokenChanged();
    m_settings.setString(QString::fromLatin1(kTokenKey), QString());
    // Sign-out is complete only once the token is gone from the disk too.
    m_settings.flush();
}

QString UserService::takeKeyringNotice()
{
    return std::exchange(m_keyringNotice, QString());
}

QCoro::Task<> UserService::_storeToken(QString token)
{
    QPointer<UserService> self(this);
    const quint64 generation = m_tokenGeneration;
    const std::optional<QString> sealed = co_await m_protection.protectAsync(token);
    if (!self || generation != m_tokenGeneration)
        co_return;
    if (!sealed) {
        // Never in clear: keep it for this run only, and leave no older token behind.
        qCWarning(lcUserService).noquote()
            << u"no per-user data protection available: the token is kept in memory for this run only"_s;
        m_settings.setString(QString::fromLatin1(kTokenKey), QString());
        // Said once per run, at the sign-in that finds no keyring.
        static bool told = false;
        if (!told) {
            told = true;
            m_keyringNotice = QString::fromUtf8(kKeyringNoticeText);
            emit keyringNoticeChanged();
        }
        co_return;
    }
    m_settings.setString(QString::fromLatin1(kTokenKey), *sealed);
}

// ---- observable values --------------------------------------------------------------------

// QML reads the records often: each is converted once per change.
void UserService::setUserInfo(std::optional<UserInfo> info)
{
    m_userInfo = std::move(info);
    m_userInfoVariant = m_userInfo ? recordVariant(m_userInfo->toJson()) : QVariant();
    emit userInfoChanged();
}

void UserService::setSubscribe(std::optional<Subscribe> subscribe)
{
    m_subscribe = std::move(subscribe);
    m_subscribeVariant = m_subscribe ? recordVariant(m_subscribe->toJson()) : QVariant();
    if (m_subscribe)
        m_subscribeLoaded = true; // a record is an answer
    emit subscribeChanged();
}

// ---- start --------------------------------------------------------------------------------

QCoro::Task<UserService *> UserService::init()
{
    const std::optional<QString> token = co_await loadToken();
    if (token)
        co_await loadSubscribe();
    else
        setSubscribeLoaded(true);
    startDetached(_additionalLoads(), "user service additional loads");
    co_return this;
}

QCoro::Task<> UserService::loadSubscribe()
{
    QPointer<UserService> self(this);
    const std::optional<QString> token = getToken();
    if (token) {
        bool useCache = false;
        try {
            std::optional<Subscribe> record = co_await m_panelProxy.getSubscribe(*token);
            if (!self)
                co_return;
            if (record) {
                setSubscribe(record);
                co_await m_cache.cacheSubscribeInfo(*record);
                qCInfo(lcUserService).noquote() << u"网络获取订阅信息成功"_s;
            } else {
                useCache = true;
            }
        } catch (...) {
            qCWarning(lcUserService).noquote() << u"网络获取订阅失败: "_s +
                                                      describeException(std::current_exception()) +
                                                      u"，尝试使用缓存"_s;
            useCache = true;
        }
        if (useCache && self)
            co_await _loadSubscribeFromCache();
    }
    // Answered, with a record or without: the screens stop showing the loading state.
    if (self)
        setSubscribeLoaded(true);
}

void UserService::refreshSubscribe()
{
    startDetached(loadSubscribe(), "subscription refresh");
}

void UserService::setSubscribeLoaded(bool loaded)
{
    if (m_subscribeLoaded == loaded)
        return;
    m_subscribeLoaded = loaded;
    emit subscribeChanged();
}

void UserService::setPageUrlsLoaded(bool loaded)
{
    if (m_pageUrlsLoaded == loaded)
        return;
    m_pageUrlsLoaded = loaded;
    emit pageUrlsLoadedChanged();
}

QCoro::Task<> UserService::_loadSubscribeFromCache()
{
    try {
        std::optional<Subscribe> cached = co_await m_cache.getCachedSubscribeInfo();
        if (cached) {
            setSubscribe(std::move(cached));
            qCInfo(lcUserService).noquote() << u"使用缓存的订阅信息"_s;
        } else {
            qCWarning(lcUserService).noquote() << u"缓存中没有订阅信息"_s;
        }
    } catch (...) {
        qCCritical(lcUserService).noquote()
            << u"读取缓存订阅信息失败: "_s + describeException(std::current_exception());
    }
}

QCoro::Task<> UserService::_additionalLoads()
{
    QPointer<UserService> self(this);
    co_await delay(m_timing.userInfoDelay);
    if (!self)
        co_return;
    try {
        const std::optional<UserInfo> info = co_await getUserInfo();
        if (!self)
            co_return;
        qCInfo(lcUserService).noquote() << u"userInfo: "_s + (info ? PanelProxy::maskedBody(info->toString().toUtf8()) : u"null"_s);
        setUserInfo(info);
        startDetached(_loadPageUrls(), "user service page addresses");
    } catch (...) {
        qCCritical(lcUserService).noquote()
            << u"加载附加信息失败: "_s + describeException(std::current_exception());
        if (self)
            setPageUrlsLoaded(true); // the addresses will not come: the tiles say so
    }
}

QCoro::Task<> UserService::_loadPageUrls()
{
    QPointer<UserService> self(this);
    co_await delay(m_timing.pageUrlDelay);
    if (!self)
        co_return;
    try {
        try {
            // Tasks start at once: the five lookups run side by side.
            auto order = Constant::getOrderUrl();
            auto ticket = Constant::getTicketUrl();
            auto wallet = Constant::getWalletUrl();
            auto invite = Constant::getInviteUrl();
            auto traffic = Constant::getTrafficUrl();
            const std::optional<QString> orderUrl = co_await std::move(order);
            const std::optional<QString> ticketUrl = co_await std::move(ticket);
            const std::optional<QString> walletUrl = co_await std::move(wallet);
            const std::optional<QString> inviteUrl = co_await std::move(invite);
            const std::optional<QString> trafficUrl = co_await std::move(traffic);
            if (!self)
                co_return;
            m_orderUrl = orderUrl;
            emit orderUrlChanged();
            m_ticketUrl = ticketUrl;
            emit ticketUrlChanged();
            m_walletUrl = walletUrl;
            emit walletUrlChanged();
            m_inviteUrl = inviteUrl;
            emit inviteUrlChanged();
            m_trafficUrl = trafficUrl;
            emit trafficUrlChanged();
            qCInfo(lcUserService).noquote() << u"URL加载完成"_s;
        } catch (...) {
            qCCritical(lcUserService).noquote()
                << u"加载URL失败: "_s + describeException(std::current_exception());
            throw;
        }
    } catch (...) {
        qCCritical(lcUserService).noquote()
            << u"加载URL失败，但不影响核心功能: "_s + describeException(std::current_exception());
    }
    if (self)
        setPageUrlsLoaded(true);
}

// ---- user record --------------------------------------------------------------------------

QCoro::Task<std::optional<UserInfo>> UserService::_fetchUserInfoWithLimit(QString token)
{
    auto race = std::make_shared<UserInfoRace>();
    race->wake.setSingleShot(true);
    race->wake.setTimerType(Qt::PreciseTimer); // a coarse timer may end the wait up to 5% early
    race->wake.start(m_timing.userInfoLimit);
    startDetached(fetchUserInfo(m_panelProxy, token, race), "user record request");
    if (!race->done)
        co_await race->wake;
    race->wake.stop();
    if (!race->done) {
        qCWarning(lcUserService).noquote() << u"获取用户信息超时"_s;
        co_return std::nullopt;
    }
    if (race->error)
        std::rethrow_exception(race->error);
    co_return copyOf(race->value);
}

QCoro::Task<std::optional<UserInfo>> UserService::getUserInfo()
{
    if (m_userInfo)
        co_return copyOf(m_userInfo);
    const std::optional<QString> token = getToken();
    if (!token)
        co_return std::nullopt;
    // The scheduled loads call this without owning the service: stop if it went away meanwhile.
    QPointer<UserService> self(this);

    if (m_cache.isUserInfoCacheValid()) {
        std::optional<UserInfo> cached = co_await m_cache.getCachedUserInfo();
        if (!self)
            co_return std::nullopt;
        setUserInfo(std::move(cached));
        if (m_userInfo) {
            qCInfo(lcUserService).noquote() << u"使用缓存的用户信息"_s;
            startDetached(_refreshUserInfo(*token), "user record refresh");
            co_return copyOf(m_userInfo);
        }
    }

    try {
        const std::optional<UserInfo> record = co_await _fetchUserInfoWithLimit(*token);
        if (!self)
            co_return std::nullopt;
        if (record) {
            setUserInfo(record);
            co_await m_cache.cacheUserInfo(*record);
            qCInfo(lcUserService).noquote() << u"网络获取用户信息成功"_s;
            co_return record;
        }
    } catch (...) {
        qCWarning(lcUserService).noquote()
            << u"网络获取用户信息失败: "_s + describeException(std::current_exception());
    }
    if (!self)
        co_return std::nullopt;

    std::optional<UserInfo> cached = co_await m_cache.getCachedUserInfo();
    if (!self)
        co_return std::nullopt;
    setUserInfo(std::move(cached));
    if (m_userInfo)
        qCInfo(lcUserService).noquote() << u"使用过期缓存的用户信息（离线模式）"_s;
    co_return copyOf(m_userInfo);
}

QCoro::Task<> UserService::_refreshUserInfo(QString token)
{
    QPointer<UserService> self(this);
    // Runs after the step that scheduled it has returned its cached record.
    co_await delay(0ms);
    if (!self)
        co_return;
    try {
        const std::optional<UserInfo> record = co_await _fetchUserInfoWithLimit(token);
        if (!self)
            co_return;
        if (record) {
            setUserInfo(record);
            co_await m_cache.cacheUserInfo(*record);
            qCInfo(lcUserService).noquote() << u"后台更新用户信息成功"_s;
        }
    } catch (...) {
        qCWarning(lcUserService).noquote()
            << u"后台更新用户信息失败: "_s + describeException(std::current_exception());
    }
}

// ---- signed-in test, sign-in, registration ------------------------------------------------

QCoro::Task<bool> UserService::isLogin()
{
    if (m_cachedIsLogin)
        co_return bool(*m_cachedIsLogin);
    const std::optional<QString> token = co_await loadToken();
    if (!token || token->isEmpty()) {
        m_cachedIsLogin = false;
        co_return false;
    }
    if (m_cache.isUserInfoCacheValid()) {
        qCInfo(lcUserService).noquote() << u"使用缓存判断登录状态：已登录"_s;
        m_cachedIsLogin = true;
        co_return true;
    }
    try {
        const std::optional<UserInfo> record = co_await _fetchUserInfoWithLimit(*token);
        if (record) {
            co_await m_cache.cacheUserInfo(*record);
            m_cachedIsLogin = true;
            co_return true;
        }
    } catch (...) {
        qCWarning(lcUserService).noquote()
            << u"网络验证失败，但保持登录状态用于离线使用: "_s + describeException(std::current_exception());
    }
    bool answer = false;
    if (co_await m_cache.getCachedSubscribeInfo()) {
        qCInfo(lcUserService).noquote() << u"基于缓存订阅信息判断为已登录（离线模式）"_s;
        answer = true;
    }
    m_cachedIsLogin = answer;
    co_return answer;
}

QCoro::Task<LoginResult> UserService::login(QString email, QString password)
{
    LoginResult result = co_await m_panelProxy.login(email, password);
    if (result.isSuccess && result.authData) {
        const QString token = *result.authData;
        m_token = token;
        rememberLogSecret(m_token.value_or(QString()));
        ++m_tokenGeneration;
        emit tokenChanged();
        // Waited for (the key store has a time limit), so the login page knows whether the
        // sign-in will be kept before it moves on.
        co_await _storeToken(token);
    }
    co_return result;
}

QCoro::Task<std::optional<QString>> UserService::registerUser(QString email, QString password,
                                                              QString inviteCode)
{
    co_return co_await m_panelProxy.registerUser(email, password, inviteCode);
}

} // namespace tavren
