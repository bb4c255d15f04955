#include "startup.h"

#include "runtime/async.h"
#include "runtime/logging.h"
#include "runtime/service_registry.h"
#include "service/subscription_cache_service.h"

using namespace Qt::StringLiterals;

namespace tavren {

// Temporary: the proxy core service and the notification, account and autostart services are
// not part of the module yet, so nobody can be signed in and start-up always goes on to the
// login screen. This registers the services that exist, in their fixed order; the rest joins
// the order (and the answer becomes the account's) as each one arrives.
QCoro::Task<bool> initAppService()
{
    try {
        ServiceRegistry::instance().put(std::make_unique<SubscriptionCacheService>());
    } catch (...) {
        consoleLine(u"初始化服务失败: "_s + describeException(std::current_exception()));
    }
    co_return false;
}

} // namespace tavren
