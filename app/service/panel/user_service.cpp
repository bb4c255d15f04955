#include "service/panel/user_service.h"

#include "bean/json_text.h"
#include "constant/constant.h"
#include "platform/data_protection.h"
#include "runtime/async.h"
#include "runtime/logging.h"
#include "runtime/service_registry.h"
#include "runtime/settings_store.h"
#include "service/clash_service.h"
#include "service/subscription_cache_service.h"

#include <QCoroTimer>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>

#include <memory>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace tavren {

namespace {
// QCoro 0.8 moves from a non-const lvalue given to co_return: members go back as copies.
template <class T> T copyOf(const T &value)
{
    return value;
}

QVariant recordVariant(const nlohmann::ordered_json &json)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(toJsonText(json))).toVariant();
}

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
    Constant::setSubscribeSource(this, [this] { return m_subscribe; });
}

UserService::~UserService()
{
    Constant::clearSubscribeSource(this);
}

// ---- token --------------------------------------------------------------------------------

std::optional<QString> UserService::getToken()
{
    if (m_token)
        return m_token;
    const QString stored = m_settings.getString(QString::fromLatin1(kTokenKey)).value_or(QString());
    if (stored.isEmpty())
        return m_token;
    const std::optional<QString> plain = m_protection.unprotect(stored);
    if (!plain) {
        qCWarning(lcUserService).noquote()
            << u"stored token cannot be opened on this account; sign in again"_s;
        return m_token;
    }
    if (plain->isEmpty())
        return m_token;
    m_token = plain;
    emit tokenChanged();
    // A token from before protection existed: store it protected from now on. Without
    // protection it stays as it was; it is not ours to drop.
    if (!DataProtection::isProtected(stored)) {
        if (const std::optional<QString> sealed = m_protection.protect(*plain))
            m_settings.setString(QString::fromLatin1(kTokenKey), *sealed);
    }
    return m_token;
}

void UserService::setToken(const QString &token)
{
    m_token = token;
    emit tokenChanged();
    _storeToken(token);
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
        clash.setNowProxyName(QString());
        startDetached(clash.closeClashDaemon(), "close clash daemon");
        const bool deleted = registry.remove<ClashService>();
        qCInfo(lcUserService).noquote() << u"delete cs rv: "_s + (deleted ? u"true"_s : u"false"_s);
        setUserInfo(std::nullopt);
    } catch (...) {
        qCCritical(lcUserService).noquote() << u"logout error: "_s + describeException(std::current_exception());
    }
    co_return true;
}

void UserService::clearToken()
{
    m_token.reset();
    emit tokenChanged();
    m_settings.setString(QString::fromLatin1(kTokenKey), QString());
}

void UserService::_storeToken(const QString &token)
{
    const std::optional<QString> sealed = m_protection.protect(token);
    if (!sealed) {
        // Never in clear: keep it for this run only, and leave no older token behind.
        qCWarning(lcUserService).noquote()
            << u"no per-user data protection available: the token is kept in memory for this run only"_s;
        m_settings.setString(QString::fromLatin1(kTokenKey), QString());
        return;
    }
    m_settings.setString(QString::fromLatin1(kTokenKey), *sealed);
}

// ---- observable values --------------------------------------------------------------------

void UserService::setUserInfo(std::optional<UserInfo> info)
{
    m_userInfo = std::move(info);
    emit userInfoChanged();
}

void UserService::setSubscribe(std::optional<Subscribe> subscribe)
{
    m_subscribe = std::move(subscribe);
    emit subscribeChanged();
}

QVariant UserService::userInfoVariant() const
{
    return m_userInfo ? recordVariant(m_userInfo->toJson()) : QVariant();
}

QVariant UserService::subscribeVariant() const
{
    return m_subscribe ? recordVariant(m_subscribe->toJson()) : QVariant();
}

// ---- start --------------------------------------------------------------------------------

QCoro::Task<UserService *> UserService::init()
{
    if (const std::optional<QString> token = getToken()) {
        bool useCache = false;
        try {
            std::optional<Subscribe> record = co_await m_panelProxy.getSubscribe(*token);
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
        if (useCache)
            co_await _loadSubscribeFromCache();
    }
    startDetached(_additionalLoads(), "user service additional loads");
    co_return this;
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
        qCInfo(lcUserService).noquote() << u"userInfo: "_s + (info ? info->toString() : u"null"_s);
        setUserInfo(info);
        startDetached(_loadPageUrls(), "user service page addresses");
    } catch (...) {
        qCCritical(lcUserService).noquote()
            << u"加载附加信息失败: "_s + describeException(std::current_exception());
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
    const std::optional<QString> token = getToken();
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
    if (result.isSuccess && result.authData)
        setToken(*result.authData);
    co_return result;
}

QCoro::Task<std::optional<QString>> UserService::registerUser(QString email, QString password,
                                                              QString inviteCode)
{
    co_return co_await m_panelProxy.registerUser(email, password, inviteCode);
}

} // namespace tavren
