/*
 * Builds the long-lived services one after another and registers them in the shared
 * ServiceRegistry, each awaited before the next begins because later ones hold on to earlier ones.
 * The cache is handed to the user and clash services, and the user service to the panel. One try
 * block spans the chain, so an exception at any step skips the remaining ones, is logged and
 * becomes false.
 */
#include "startup.h"

#include "platform/desktop.h"
#include "runtime/async.h"
#include "runtime/logging.h"
#include "runtime/service_registry.h"
#include "screen/controller/clash_service_handle.h"
#include "service/autostart_service.h"
#include "service/clash_service.h"
#include "service/notification_service.h"
#include "service/panel/panel_service.h"
#include "service/panel/user_service.h"
#include "service/subscription_cache_service.h"

using namespace Qt::StringLiterals;

namespace tavren {

QCoro::Task<bool> initAppService()
{
    auto &registry = ServiceRegistry::instance();
    bool signedIn = false;
    try {
        // 1.
        auto *cache = registry.put(std::make_unique<SubscriptionCacheService>());
        // Creators are named locals: GCC 12 destroys temporaries made inside co_await twice.
        // 2.
        std::function<QCoro::Task<std::unique_ptr<NotificationService>>()> makeNotifications =
            []() -> QCoro::Task<std::unique_ptr<NotificationService>> {
            auto service = std::make_unique<NotificationService>(NotificationFacility::instance());
            // Runs before the service is handed over, so a service whose init() throws is
            // destroyed by its unique_ptr and the exception travels on to the catch below.
            co_await service->init();
            co_return service;
        };
        co_await registry.putAsync<NotificationService>(std::move(makeNotifications));
        // 3.
        std::function<QCoro::Task<std::unique_ptr<UserService>>()> makeUsers =
            [cache]() -> QCoro::Task<std::unique_ptr<UserService>> {
            auto service = std::make_unique<UserService>(*cache);
            co_await service->init();
            co_return service;
        };
        auto *users = co_await registry.putAsync<UserService>(std::move(makeUsers));
        // 4.
        signedIn = co_await users->isLogin();
        // 5.
        if (signedIn) {
            // Depends on the sign-in answer just read: when signed out, no ClashService is created
            // and ClashServiceHandle is left as it was.
            std::function<QCoro::Task<std::unique_ptr<ClashService>>()> makeClash =
                [cache]() -> QCoro::Task<std::unique_ptr<ClashService>> {
                auto service = std::make_unique<ClashService>(*cache);
                co_await service->init();
                co_return service;
            };
            auto *clash = co_await registry.putAsync<ClashService>(std::move(makeClash));
            ClashServiceHandle::instance().setService(clash);
        }
        // 6.
        std::function<QCoro::Task<std::unique_ptr<PanelService>>()> makePanel =
            [users]() -> QCoro::Task<std::unique_ptr<PanelService>> {
            auto service = std::make_unique<PanelService>(*users);
            co_await service->init();
            co_return service;
        };
        co_await registry.putAsync<PanelService>(std::move(makePanel));
        // 7.
        if (isDesktop()) {
            std::function<QCoro::Task<std::unique_ptr<AutostartService>>()> makeAutostart =
                []() -> QCoro::Task<std::unique_ptr<AutostartService>> {
                auto service = std::make_unique<AutostartService>();
                co_await service->init();
                co_return service;
            };
            co_await registry.putAsync<AutostartService>(std::move(makeAutostart));
        }
    } catch (...) {
        consoleLine(u"初始化服务失败: "_s + describeException(std::current_exception()));
        // Also reached with signedIn already true: if PanelService's init() throws for a signed-in
        // user, the answer is still false. Nothing here takes back the services registered before
        // the throw.
        co_return false;
    }
    // 8.
    co_return signedIn;
}

} // namespace tavren
