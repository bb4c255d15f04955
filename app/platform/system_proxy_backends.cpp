// Which backends this build has, by platform.
#include "platform/system_proxy_backend.h"

using namespace Qt::StringLiterals;

namespace tavren {

#if defined(Q_OS_WIN)
// Each declaration sits under the same platform test as its use below, so a build refers only to
// factories its own platform provides.
std::unique_ptr<SystemProxyBackend> makeWindowsSystemProxy(QString *reason);
#elif defined(Q_OS_MACOS)
std::unique_ptr<SystemProxyBackend> makeMacosSystemProxy(QString *reason);
#elif defined(Q_OS_LINUX) && !defined(Q_OS_ANDROID)
std::unique_ptr<SystemProxyBackend> makeGnomeSystemProxy(QString *reason);
std::unique_ptr<SystemProxyBackend> makeKdeSystemProxy(QString *reason);
#endif

// Compares names exactly, case included, and a name that belongs to another platform ends like an
// unknown one. A matching factory's result is returned as it is, null included.
std::unique_ptr<SystemProxyBackend> makeSystemProxyBackend(const QString &name, QString *reason)
{
#if defined(Q_OS_WIN)
    if (name == u"windows"_s)
        return makeWindowsSystemProxy(reason);
#elif defined(Q_OS_MACOS)
    if (name == u"macos"_s)
        return makeMacosSystemProxy(reason);
#elif defined(Q_OS_LINUX) && !defined(Q_OS_ANDROID)
    if (name == u"gnome"_s)
        return makeGnomeSystemProxy(reason);
    if (name == u"kde"_s)
        return makeKdeSystemProxy(reason);
#endif
    // Reached only when no name matched, so a reason given by a factory is not overwritten.
    if (reason)
        *reason = u"no system proxy store named "_s + name + u" in this build"_s;
    return nullptr;
}

} // namespace tavren
