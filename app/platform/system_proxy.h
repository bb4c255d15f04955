#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <stdexcept>

namespace tavren {

enum class ProxyKind { http, https, socks };

// Every failure of the system-proxy facility names its cause.
class SystemProxyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The operating system's proxy settings on the desktop (the module global `proxyManager`).
// Backends are chosen from the running desktop. A backend saves the user's own settings before
// its first set and restores exactly those on clear, so a proxy the user configured survives.
class SystemProxy {
public:
    virtual ~SystemProxy() = default;

    // The process-wide facility, built on first use for the running desktop.
    static SystemProxy &instance();
    static void setInstance(SystemProxy *proxy); // tests install a fake; null goes back to the real one

    // Points one kind of the system's proxy at host:port. Throws SystemProxyError.
    virtual QCoro::Task<> setProxy(ProxyKind kind, QString host, int port) = 0;
    // Takes our proxy away again (restoring what the user had). Throws SystemProxyError.
    virtual QCoro::Task<> clearProxy() = 0;
};

// The module global `proxyManager`: the process-wide system-proxy facility.
SystemProxy &proxyManager();

// Entry steps. Before any screen: puts back the user's own proxy settings that a killed earlier
// run left in its journal (signed in or not). Never fails; the outcome goes to the log.
void restoreSystemProxyAtStart();
// The guardian is this executable started with its own arguments: when `arguments` are those,
// this runs it and ends the process without opening settings or a window; otherwise returns.
void systemProxyGuardianCheck(const QStringList &arguments);

// The mobile platforms' native channel "ClashPlugin": method calls in the platform's standard
// method encoding. Throws std::runtime_error when the native side fails.
class ClashPluginChannel {
public:
    virtual ~ClashPluginChannel() = default;
    static ClashPluginChannel &instance();
    static void setInstance(ClashPluginChannel *channel);
    virtual QCoro::Task<QVariant> invokeMethod(QString method, QVariantMap arguments = {}) = 0;
};

} // namespace tavren
