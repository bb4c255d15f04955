#pragma once

#include "bean/subscribe.h"
#include "bean/user_info.h"
#include "runtime/service_registry.h"
#include "service/panel/login_result.h"
#include "service/panel/panel_proxy.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QVariant>

#include <chrono>
#include <optional>

namespace tavren {

class DataProtection;
class SettingsStore;
class SubscriptionCacheService;

// Delays of the loads that UserService::init() schedules, and the limit on one user-record
// request. Tests shorten them.
struct UserServiceTiming {
    std::chrono::milliseconds userInfoDelay{2000};
    std::chrono::milliseconds pageUrlDelay{3000};
    std::chrono::milliseconds userInfoLimit{5000};
};

// The signed-in state: the access token, the current user and subscription records, the five
// panel page addresses, sign-in and registration, and the rules by which the client counts as
// signed in while the panel cannot be reached.
//
// The token is kept in the settings store only in protected form (DataProtection). When this
// machine cannot protect it, it lives in memory for this run and is never written in clear.
// A plain registry object: no start or close hooks.
class UserService : public QObject {
    Q_OBJECT
    // For the screens: the records as maps (no key for an absent member), null when absent;
    // addresses empty when absent.
    Q_PROPERTY(QVariant userInfo READ userInfoVariant NOTIFY userInfoChanged)
    Q_PROPERTY(QVariant subscribe READ subscribeVariant NOTIFY subscribeChanged)
    // False until the first answer about the subscription (panel or cache) since sign-in.
    Q_PROPERTY(bool subscribeLoaded READ subscribeLoaded NOTIFY subscribeChanged)
    // False until the page address lookups have ended, found or not.
    Q_PROPERTY(bool pageUrlsLoaded READ pageUrlsLoaded NOTIFY pageUrlsLoadedChanged)
    Q_PROPERTY(QString orderUrl READ orderUrlText NOTIFY orderUrlChanged)
    Q_PROPERTY(QString ticketUrl READ ticketUrlText NOTIFY ticketUrlChanged)
    Q_PROPERTY(QString walletUrl READ walletUrlText NOTIFY walletUrlChanged)
    Q_PROPERTY(QString inviteUrl READ inviteUrlText NOTIFY inviteUrlChanged)
    Q_PROPERTY(QString trafficUrl READ trafficUrlText NOTIFY trafficUrlChanged)
    // Set once per run, when a sign-in finds no keyring to keep the token: the login page shows
    // it in a toast (then takeKeyringNotice()). Empty otherwise.
    Q_PROPERTY(QString keyringNotice READ keyringNotice NOTIFY keyringNoticeChanged)

public:
    static constexpr auto kTokenKey = "token";
    static constexpr auto kKeyringNoticeText = "系统没有可用的密钥环，本次登录在客户端退出后不会保留";

    using Timing = UserServiceTiming;

    explicit UserService(SubscriptionCacheService &cache, QObject *parent = nullptr);
    UserService(SubscriptionCacheService &cache, SettingsStore &settings, DataProtection &protection,
                Timing timing = {}, QObject *parent = nullptr);
    ~UserService() override;

    // Loads the subscription record (network, else cache) and schedules the user record and the
    // page addresses. Completes with the service itself.
    QCoro::Task<UserService *> init();
    // The subscription record again: the panel, else the cache (after a payment, or a retry).
    QCoro::Task<> loadSubscribe();
    Q_INVOKABLE void refreshSubscribe();

    // Whether a user counts as signed in; remembered until clearCachedIsLogin().
    QCoro::Task<bool> isLogin();
    QCoro::Task<LoginResult> login(QString email, QString password);
    // Absent on success, else the text to show. ("register" is a reserved word in C++.)
    QCoro::Task<std::optional<QString>> registerUser(QString email, QString password, QString inviteCode);
    // Memory, then cache (refreshed in the background), then network, then an old cached record.
    QCoro::Task<std::optional<UserInfo>> getUserInfo();

    // Sign-out: drops the token and the remembered subscription address, switches the core back
    // to its start-up configuration and closes the core service (which stays registered),
    // waiting for the close. Always true.
    QCoro::Task<bool> logout();

    // Answers at once from memory (or a value stored before protection existed).
    std::optional<QString> getToken();
    // Opens the stored token through the key store without blocking (time-limited; a failure is
    // remembered for the run). init() and isLogin() wait for it.
    QCoro::Task<std::optional<QString>> loadToken();
    // Stores in the background; without a keyring the token stays in memory for this run.
    void setToken(const QString &token);
    // Writes the empty text and waits until the settings are on disk.
    void clearToken();

    QString keyringNotice() const { return m_keyringNotice; }
    Q_INVOKABLE QString takeKeyringNotice();

    const std::optional<QString> &token() const { return m_token; }
    const std::optional<UserInfo> &userInfo() const { return m_userInfo; }
    const std::optional<Subscribe> &subscribe() const { return m_subscribe; }
    const std::optional<QString> &orderUrl() const { return m_orderUrl; }
    const std::optional<QString> &ticketUrl() const { return m_ticketUrl; }
    const std::optional<QString> &walletUrl() const { return m_walletUrl; }
    const std::optional<QString> &inviteUrl() const { return m_inviteUrl; }
    const std::optional<QString> &trafficUrl() const { return m_trafficUrl; }
    const PanelProxy &panelProxy() const { return m_panelProxy; }

    std::optional<bool> cachedIsLogin() const { return m_cachedIsLogin; }
    // The login page clears the remembered answer before an offline sign-in.
    void clearCachedIsLogin() { m_cachedIsLogin.reset(); }

    void setUserInfo(std::optional<UserInfo> info);
    void setSubscribe(std::optional<Subscribe> subscribe);
    bool subscribeLoaded() const { return m_subscribeLoaded; }
    bool pageUrlsLoaded() const { return m_pageUrlsLoaded; }

signals:
    void tokenChanged();
    void userInfoChanged();
    void subscribeChanged();
    void orderUrlChanged();
    void ticketUrlChanged();
    void walletUrlChanged();
    void inviteUrlChanged();
    void trafficUrlChanged();
    void keyringNoticeChanged();
    void pageUrlsLoadedChanged();

private:
    QCoro::Task<> _loadSubscribeFromCache();
    QCoro::Task<> _additionalLoads();
    QCoro::Task<> _loadPageUrls();
    QCoro::Task<> _refreshUserInfo(QString token);
    // The user record from the panel, or absent when no answer comes within the limit.
    QCoro::Task<std::optional<UserInfo>> _fetchUserInfoWithLimit(QString token);
    QCoro::Task<> _storeToken(QString token);
    QCoro::Task<> _reprotectToken(QString plain);
    void setSubscribeLoaded(bool loaded);
    void setPageUrlsLoaded(bool loaded);

    QVariant userInfoVariant() const { return m_userInfoVariant; }
    QVariant subscribeVariant() const { return m_subscribeVariant; }
    QString orderUrlText() const { return m_orderUrl.value_or(QString()); }
    QString ticketUrlText() const { return m_ticketUrl.value_or(QString()); }
    QString walletUrlText() const { return m_walletUrl.value_or(QString()); }
    QString inviteUrlText() const { return m_inviteUrl.value_or(QString()); }
    QString trafficUrlText() const { return m_trafficUrl.value_or(QString()); }

    SubscriptionCacheService &m_cache;
    SettingsStore &m_settings;
    DataProtection &m_protection;
    Timing m_timing;
    PanelProxy m_panelProxy;

    std::optional<QString> m_token;
    std::optional<UserInfo> m_userInfo;
    std::optional<Subscribe> m_subscribe;
    std::optional<QString> m_orderUrl;
    std::optional<QString> m_ticketUrl;
    std::optional<QString> m_walletUrl;
    std::optional<QString> m_inviteUrl;
    std::optional<QString> m_trafficUrl;
    std::optional<bool> m_cachedIsLogin;
    quint64 m_tokenGeneration = 0; // changes with every set or clear of the token
    QString m_keyringNotice;
    QVariant m_userInfoVariant;
    QVariant m_subscribeVariant;
    bool m_subscribeLoaded = false;
    bool m_pageUrlsLoaded = false;
};

} // namespace tavren
