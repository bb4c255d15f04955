// ClashService: pointing the operating system's proxy at the core and taking it away (the work
// is SystemProxyControl's).
#include "service/clash_service.h"

#include "runtime/logging.h"
#include "translation/clash_translation.h"
#include "service/clash/system_proxy_control.h"

using namespace Qt::StringLiterals;

namespace tavren {

// Forwards system proxy requests to SystemProxyControl. Only switching on needs more: without a
// loaded configuration setSystemProxy shows a toast and stops.
bool ClashService::systemProxyEnabled() const
{
    return m_systemProxy->enabled();
}

QCoro::Task<> ClashService::setSystemProxy()
{
    if (!m_configEntity) {
        qCCritical(lcClash).noquote() << u"setSystemProxy failed: configEntity is null"_s;
        emit toastRequested(translate(u"开启系统代理失败"_s) + u": "_s + translate(u"代理配置尚未加载"_s));
        co_return;
    }
    // Copied into the coroutine's frame because a configuration read during the wait may replace
    // m_configEntity; the whole set then works from one consistent state.
    const ClashConfigEntity entity = *m_configEntity;
    co_await m_systemProxy->set(entity);
}

QCoro::Task<> ClashService::clearSystemProxy(bool permanent)
{
    co_await m_systemProxy->clear(permanent);
}

QCoro::Task<> ClashService::setIsSystemProxy(bool value)
{
    co_await m_systemProxy->setEnabled(value);
}

bool ClashService::isSystemProxy() const
{
    return m_systemProxy->isStored();
}

} // namespace tavren
