// Shared set-up of the tests that run the real stand-in core: a temporary support folder and
// settings file, the core library from the build, a fake system-proxy facility.
#pragma once

#include "platform/system_proxy.h"
#include "service/clash_service.h"

#include <QCoroTimer>
#include <QList>
#include <QPair>
#include <QString>
#include <QTimer>

#include <chrono>

namespace tavren::test {

// Records what the service asks of the system-proxy facility.
class FakeSystemProxy : public SystemProxy {
public:
    QList<QPair<ProxyKind, int>> sets;
    int clears = 0;
    bool failSet = false;
    bool failClear = false;
    QList<ProxyKind> failKinds; // only these kinds fail
    QList<ProxyKind> active;    // what is set now: a clear puts the user's settings back
    // A slow store: a clear takes effect this long after it was asked for. Calls are not queued
    // behind one another.
    std::chrono::milliseconds clearDelay{0};
    int pendingClears = 0;
    // A slow set: each kind takes effect this long after it was asked for.
    std::chrono::milliseconds setDelay{0};

    QCoro::Task<> setProxy(ProxyKind kind, QString host, int port) override
    {
        Q_UNUSED(host);
        if (failSet || failKinds.contains(kind))
            throw SystemProxyError("no desktop to set a proxy on");
        if (setDelay > std::chrono::milliseconds(0)) {
            QTimer wait;
            wait.setSingleShot(true);
            wait.start(setDelay);
            co_await wait;
        }
        sets.append({kind, port});
        if (!active.contains(kind))
            active.append(kind);
        co_return;
    }
    QCoro::Task<> clearProxy() override
    {
        ++clears;
        if (failClear)
            throw SystemProxyError("the desktop's proxy store refused the change");
        if (clearDelay > std::chrono::milliseconds(0)) {
            ++pendingClears;
            QTimer wait;
            wait.setSingleShot(true);
            wait.start(clearDelay);
            co_await wait;
            --pendingClears;
        }
        active.clear();
    }
};

inline QString coreLibraryPath()
{
    return qEnvironmentVariable("TAVREN_BINARY_DIR") + QStringLiteral("/bin/data/libclash.so");
}

inline ClashServiceOptions clashOptions(const QString &supportDirectory)
{
    ClashServiceOptions options;
    options.libraryFile = coreLibraryPath();
    options.supportDirectory = supportDirectory;
    options.runDaemon = false;
    options.desktop = true;
    return options;
}

} // namespace tavren::test
