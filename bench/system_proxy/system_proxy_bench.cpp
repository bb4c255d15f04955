// The longest gap between turns of the GUI event loop (a 5 ms timer) while the system proxy is
// set (HTTP and HTTPS) and cleared on a store whose every call takes 500 ms, as a slow GSettings
// backend or macOS's networksetup can. Baseline, in the same run: the same steps called
// synchronously from the event loop. Run by hand:
//   build/dev/bench/system_proxy/system_proxy_bench [store milliseconds]
#include "common/event_loop_gaps.h"
#include "platform/system_proxy.h"
#include "platform/system_proxy_backend.h"
#include "support/coro_test.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

using namespace Qt::StringLiterals;
using namespace tavren;
using tavren::bench::Gaps;
using tavren::bench::measure;

namespace {

class SlowStore final : public SystemProxyBackend {
public:
    explicit SlowStore(int milliseconds) : m_milliseconds(milliseconds) {}
    QString name() const override { return u"slow-bench"_s; }
    QJsonObject snapshot() override
    {
        QThread::msleep(m_milliseconds);
        return QJsonObject();
    }
    void apply(const ProxyEndpoints &endpoints) override
    {
        QThread::msleep(m_milliseconds);
        m_current = endpoints;
    }
    bool pointsAt(const ProxyEndpoints &endpoints) override
    {
        QThread::msleep(m_milliseconds);
        return m_current == endpoints;
    }
    void restore(const QJsonObject &) override { switchOff(); }
    void switchOff() override
    {
        QThread::msleep(m_milliseconds);
        m_current.clear();
    }

private:
    int m_milliseconds;
    ProxyEndpoints m_current;
};


QCoro::Task<> synchronousSteps(JournaledSystemProxy &proxy)
{
    proxy.setProxyNow(ProxyKind::http, u"127.0.0.1"_s, 7896);
    proxy.setProxyNow(ProxyKind::https, u"127.0.0.1"_s, 7896);
    proxy.clearProxyNow();
    co_return;
}

QCoro::Task<> awaitedOperations(JournaledSystemProxy &proxy)
{
    co_await proxy.setProxy(ProxyKind::http, u"127.0.0.1"_s, 7896);
    co_await proxy.setProxy(ProxyKind::https, u"127.0.0.1"_s, 7896);
    co_await proxy.clearProxy();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // This program is its own guardian.
    systemProxyGuardianCheck(app.arguments().mid(1));
    const int storeMilliseconds = argc > 1 ? std::atoi(argv[1]) : 500;

    QTemporaryDir dir;
    const QString journal = dir.filePath(u"journal.json"_s);
    JournaledSystemProxy proxy(std::make_unique<SlowStore>(storeMilliseconds), QString(), journal);

    // Baseline: the synchronous steps, called from inside the event loop.
    const Gaps blocking =
        measure([&] { tavren::test::awaitTask(synchronousSteps(proxy), std::chrono::minutes(2)); });
    // The facility's operations, awaited.
    const Gaps awaited =
        measure([&] { tavren::test::awaitTask(awaitedOperations(proxy), std::chrono::minutes(2)); });

    std::printf("store call: %d ms; set HTTP, set HTTPS, clear\n", storeMilliseconds);
    std::printf("synchronous steps (baseline): longest event-loop gap %lld ms, total %lld ms\n",
                static_cast<long long>(blocking.longest), static_cast<long long>(blocking.total));
    std::printf("awaited operations:           longest event-loop gap %lld ms, total %lld ms\n",
                static_cast<long long>(awaited.longest), static_cast<long long>(awaited.total));
    std::printf("gap ratio awaited / baseline: %.3f\n",
                blocking.longest > 0 ? double(awaited.longest) / double(blocking.longest) : 0.0);
    return 0;
}
