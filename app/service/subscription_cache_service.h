#pragma once

#include "bean/subscribe.h"
#include "bean/user_info.h"
#include "runtime/service_registry.h"

#include <QCoroTask>
#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>

namespace tavren {

class SettingsStore;

// The outcome of fetching a subscription configuration.
struct SubscriptionResult {
    bool isSuccess = false;
    std::optional<QString> content; // present only on success
    bool isFromCache = false;
    std::optional<QString> errorMessage; // user-readable; present only on failure

    static SubscriptionResult success(QString content, bool isFromCache);
    static SubscriptionResult failure(QString message);

    bool operator==(const SubscriptionResult &) const = default;
};

// Last known good copies of what the client needs to start and run without the panel, kept in
// the settings store under fixed keys; plus the one subscription download, network first and
// cache second. Holds no state of its own. No operation lets an error escape: each logs and
// returns its error answer.
class SubscriptionCacheService : public ServiceBase {
public:
    static constexpr auto kConfigContent = "cached_config_content";
    static constexpr auto kSubscribeUrl = "cached_subscribe_url";
    static constexpr auto kLastUpdate = "cached_last_update";
    static constexpr auto kProxiesData = "cached_proxies_data";
    static constexpr auto kProxiesUpdate = "cached_proxies_update";
    static constexpr auto kCurrentProxy = "cached_current_proxy";
    static constexpr auto kUserInfo = "cached_user_info";
    static constexpr auto kUserInfoUpdate = "cached_user_info_update";
    static constexpr auto kSubscribe = "cached_subscribe";

    // Time-outs of the subscription download (no connect time-out). Tests shorten them.
    struct DownloadTimeouts {
        std::chrono::milliseconds send{10000};
        std::chrono::milliseconds receive{10000};
        std::chrono::milliseconds total{120000};
    };
    static constexpr qint64 kMaxSubscriptionBytes = 16 * 1024 * 1024;

    explicit SubscriptionCacheService(SettingsStore &store);
    SubscriptionCacheService(SettingsStore &store, DownloadTimeouts timeouts);
    // Uses SettingsStore::instance().
    SubscriptionCacheService();

    QCoro::Task<> onInit();

    // Network first; on failure the cached configuration, but only when it came from this same
    // address. Always completes with a result. (Parameters by value: they outlive the caller.)
    // A download whose caller no longer wants it (`stillWanted` false once it has arrived) is
    // neither cached nor returned: the result is a failure.
    QCoro::Task<SubscriptionResult> getSubscriptionConfig(QString url, std::function<bool()> stillWanted = {});

    // Absent when nothing is cached.
    std::optional<QString> getCachedConfigContent() const;

    // `proxies` must be a JSON object (the core's proxies document).
    QCoro::Task<> cacheProxiesData(nlohmann::ordered_json proxies);
    // The same for a document already checked, as JSON text (the core's own: writing the text of
    // thousands of nodes again would take a frame).
    QCoro::Task<> cacheProxiesText(QString text);
    // A fresh copy of the cached object, or absent when nothing (or nothing readable) is cached.
    QCoro::Task<std::optional<nlohmann::ordered_json>> getCachedProxiesData() const;

    QCoro::Task<> cacheCurrentProxy(QString name);
    // The empty text when nothing is stored (absent only on an error).
    std::optional<QString> getCachedCurrentProxy() const;

    QCoro::Task<> cacheUserInfo(UserInfo info);
    QCoro::Task<std::optional<UserInfo>> getCachedUserInfo() const;
    // True as soon as any user record is cached, however old.
    bool isUserInfoCacheValid() const;

    QCoro::Task<> cacheSubscribeInfo(Subscribe subscribe);
    QCoro::Task<std::optional<Subscribe>> getCachedSubscribeInfo() const;

    // Whether a downloaded text can serve as the profile: a YAML map with a non-empty "proxies"
    // list. Anything else (an empty answer, a captive portal's page) never replaces the cache.
    // Any thread; `why` gets the reason when it cannot.
    static bool isUsableProfile(const QString &text, QString *why = nullptr);

    // Steps of getSubscriptionConfig.
    QCoro::Task<SubscriptionResult> _fetchFromNetwork(QString url);
    SubscriptionResult _getFromCache(const QString &url) const;
    // False when the settings file could not be written (the values then live for this run only).
    QCoro::Task<bool> _cacheSubscriptionContent(QString content, QString url);

private:
    QString readText(const char *key) const;
    static qint64 now();

    SettingsStore &m_store;
    DownloadTimeouts m_timeouts;
};

} // namespace tavren
