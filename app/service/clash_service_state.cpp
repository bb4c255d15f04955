// ClashService: reading the core's state into the observables.
#include "service/clash_service.h"

#include "bean/json_text.h"
#include "generated_bindings/native_library.h"
#include "service/clash/core_process.h"
#include "runtime/async.h"
#include "runtime/logging.h"
#include "service/subscription_cache_service.h"


#include <stdexcept>

using namespace Qt::StringLiterals;

namespace tavren {

void ClashService::getConfigs()
{
    m_profiles->scanFiles();
}

void ClashService::getCurrentClashConfig()
{
    const QString text = m_core->ffi().get_configs();
    auto decoded = parseJson(text.toUtf8());
    if (!decoded || !decoded->is_object())
        throw std::runtime_error("get_configs: not a JSON object");
    setConfigEntity(ClashConfigEntity::fromJson(*decoded));
}

bool ClashService::changeConfigField(const QString &key, const nlohmann::ordered_json &value)
{
    bool applied = false;
    try {
        nlohmann::ordered_json field = nlohmann::ordered_json::object();
        field[key.toStdString()] = value;
        applied = m_core->ffi().change_config_field(toJsonQString(field)) == 0;
    } catch (...) {
        qCCritical(lcClash).noquote()
            << u"change_config_field failed: "_s + describeException(std::current_exception());
    }
    // A configuration that cannot be read back is the caller's to hear about.
    getCurrentClashConfig();
    return applied;
}

QCoro::Task<> ClashService::getProxiesWithCache()
{
    const RunFence fence = m_runs.fence();
    try {
        const QString text = m_core->ffi().get_proxies();
        auto decoded = parseJson(text.toUtf8());
        if (!decoded || !decoded->is_object())
            throw std::runtime_error("get_proxies: not a JSON object");
        setProxies(*decoded);
        nlohmann::ordered_json copy = *decoded;
        co_await m_cache.cacheProxiesData(std::move(copy));
        qCInfo(lcClash).noquote() << u"网络获取代理信息成功并已缓存"_s;
        co_return;
    } catch (...) {
        qCWarning(lcClash).noquote() << u"FFI获取代理失败: "_s + describeException(std::current_exception()) +
                                            u"，尝试使用缓存"_s;
    }
    std::optional<nlohmann::ordered_json> cached = co_await m_cache.getCachedProxiesData();
    if (!fence)
        co_return;
    if (!cached) {
        qCCritical(lcClash).noquote() << u"缓存中没有代理信息"_s;
        setProxies(nlohmann::ordered_json::object());
    } else {
        co_await setProxiesAsync(std::move(*cached));
        if (!fence)
            co_return;
        qCInfo(lcClash).noquote() << u"使用缓存的代理信息"_s;
    }
}

QCoro::Task<> ClashService::reload()
{
    // One a screen scheduled before sign-out: the signed-out core is not read into anything.
    if (m_closed)
        co_return;
    // Synchronous up to the proxies' cache write.
    getConfigs();
    getCurrentClashConfig();
    co_await getProxiesWithCache();
}

} // namespace tavren
