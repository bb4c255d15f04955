// Stand-in for the system-proxy facility while the module has no backends: every request fails
// with a clear reason, as an unsupported desktop would.
#include "platform/system_proxy.h"

namespace tavren {

namespace {
class NoSystemProxy : public SystemProxy {
public:
    QCoro::Task<> setProxy(ProxyKind, QString, int) override
    {
        throw SystemProxyError("no system-proxy backend in this build");
        co_return;
    }
    QCoro::Task<> clearProxy() override
    {
        throw SystemProxyError("no system-proxy backend in this build");
        co_return;
    }
};

class NoClashPlugin : public ClashPluginChannel {
public:
    QCoro::Task<QVariant> invokeMethod(QString, QVariantMap) override
    {
        throw std::runtime_error("no ClashPlugin channel on this platform");
        co_return QVariant();
    }
};

SystemProxy *g_proxy = nullptr;
ClashPluginChannel *g_channel = nullptr;
} // namespace

SystemProxy &SystemProxy::instance()
{
    static NoSystemProxy fallback;
    return g_proxy ? *g_proxy : fallback;
}

void SystemProxy::setInstance(SystemProxy *proxy)
{
    g_proxy = proxy;
}

ClashPluginChannel &ClashPluginChannel::instance()
{
    static NoClashPlugin fallback;
    return g_channel ? *g_channel : fallback;
}

void ClashPluginChannel::setInstance(ClashPluginChannel *channel)
{
    g_channel = channel;
}

} // namespace tavren
