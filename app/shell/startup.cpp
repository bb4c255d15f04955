#include "shell/startup.h"

#include "platform/desktop.h"
#include "runtime/async.h"
#include "runtime/logging.h"
#include "runtime/service_registry.h"
#include "service/autostart_service.h"
#include "service/clash_service.h"
#include "service/notification_service.h"
#include "service/panel/panel_service.h"
#include "service/panel/user_service.h"
#include "service/subscription_cache_service.h"

using namespace Qt::StringLiterals;

namespace tavren {

QCoro::Task<ClashService *> startClashService()
{
    auto &registry = ServiceRegistry::instance();
    if (registry.isRegistered<ClashService>()) {
        ClashService &clash = registry.find<ClashService>();
        co_await clash.init();
        co_return &clash;
    }
    std::unique_ptr<ClashService> service;
    try {
        service = std::make_unique<ClashService>(registry.find<SubscriptionCacheService>());
    } catch (...) {
        qCCritical(lcLogin).noquote() << u"init clash service error "_s + describeException(std::current_exception());
        throw;
    }
    ClashService *clash = co_await registry.putStarted(std::move(service));
    co_return clash;
}

QCoro::Task<bool> initAppService()
{
    auto &registry = ServiceRegistry::instance();
    bool signedIn = false;
    try {
        // Each new service is a named local: GCC 12 destroys temporaries made inside co_await twice.
        // 1.
        auto *cache = registry.put(std::make_unique<SubscriptionCacheService>());
        // 2.
        auto notifications = std::make_unique<NotificationService>(NotificationFacility::instance());
        co_await registry.putStarted(std::move(notifications));
        // 3.
        auto userService = std::make_unique<UserService>(*cache);
        UserService *users = co_await registry.putStarted(std::move(userService));
        // 4.
        signedIn = co_await users->isLogin();
        // 5. A retry after a failed start finds the core service of the earlier attempt
        // registered and running: it stays as it is, since init would rewrite "config.yaml"
        // and restart the core under its daemon.
        if (signedIn && !registry.isRegistered<ClashService>())
            co_await startClashService();
        // 6.
        auto panel = std::make_unique<PanelService>(*users);
        co_await registry.putStarted(std::move(panel));
        // 7.
        if (isDesktop()) {
            auto autostart = std::make_unique<AutostartService>();
            co_await registry.putStarted(std::move(autostart));
        }
    } catch (...) {
        consoleLine(u"初始化服务失败: "_s + describeException(std::current_exception()));
        co_return false;
    }
    // 8.
    co_return signedIn;
}

} // namespace tavren
