#include "startup.h"

#include "runtime/async.h"
#include "runtime/logging.h"
#include "runtime/service_registry.h"
#include "service/panel/panel_service.h"
#include "service/panel/user_service.h"
#include "service/subscription_cache_service.h"

using namespace Qt::StringLiterals;

namespace tavren {

// Temporary: the proxy core, notification and autostart services are not part of the module
// yet. This starts the services that exist, in their fixed order, and answers false, so
// start-up goes on to the login screen even for a signed-in user; the main screen needs the
// proxy core service. The missing services join the order as each one arrives.
QCoro::Task<bool> initAppService()
{
    auto &registry = ServiceRegistry::instance();
    try {
        auto *cache = registry.put(std::make_unique<SubscriptionCacheService>());
        // Creators are named locals: GCC 12 destroys temporaries made inside co_await twice.
        std::function<QCoro::Task<std::unique_ptr<UserService>>()> makeUsers =
            [cache]() -> QCoro::Task<std::unique_ptr<UserService>> {
            auto service = std::make_unique<UserService>(*cache);
            co_await service->init();
            co_return service;
        };
        auto *users = co_await registry.putAsync<UserService>(std::move(makeUsers));
        const bool signedIn = co_await users->isLogin();
        qCInfo(lcUserService).noquote() << u"signed in at start: "_s + (signedIn ? u"yes"_s : u"no"_s);
        std::function<QCoro::Task<std::unique_ptr<PanelService>>()> makePanel =
            [users]() -> QCoro::Task<std::unique_ptr<PanelService>> {
            auto service = std::make_unique<PanelService>(*users);
            co_await service->init();
            co_return service;
        };
        co_await registry.putAsync<PanelService>(std::move(makePanel));
    } catch (...) {
        consoleLine(u"初始化服务失败: "_s + describeException(std::current_exception()));
    }
    co_return false;
}

} // namespace tavren
