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
    applyConfigText(m_core->ffi().get_configs());
}

void ClashService::applyConfigText(const QString &text)
{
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
    // Read, decoded and written for the cache off the GUI thread; lands in one step.
    auto reading = m_nodes->readProxies();
    NodeSelection::CoreRead read = co_await std::move(reading);
    if (!fence)
        co_return;
    if (read.status == NodeSelection::CoreRead::Landed) {
        co_await m_cache.cacheProxiesText(std::move(read.text));
        qCInfo(lcClash).noquote() << u"网络获取代理信息成功并已缓存"_s;
        co_return;
    }
    // A later read or document is on its way or has landed: it is the newer one.
    if (read.status == NodeSelection::CoreRead::Dropped)
        co_return;
    qCWarning(lcClash).noquote() << u"FFI获取代理失败: "_s + read.error + u"，尝试使用缓存"_s;
    std::optional<nlohmann::ordered_json> cached = co_await m_cache.getCachedProxiesData();
    if (!fence)
        co_return;
    if (!cached) {
        qCCritical(lcClash).noquote() << u"缓存中没有代理信息"_s;
        co_await m_nodes->setProxiesAsyncAfter(nlohmann::ordered_json::object(), read.document);
    } else {
        co_await m_nodes->setProxiesAsyncAfter(std::move(*cached), read.document);
        if (!fence)
            co_return;
        qCInfo(lcClash).noquote() << u"使用缓存的代理信息"_s;
    }
}

QCoro::Task<> ClashService::proxiesSettled()
{
    return m_nodes->settled();
}

QCoro::Task<> ClashService::reload()
{
    // One a screen scheduled before sign-out: the signed-out core is not read into anything.
    if (m_closed)
        co_return;
    getConfigs();
    getCurrentClashConfig();
    co_await getProxiesWithCache();
}

} // namespace tavren
