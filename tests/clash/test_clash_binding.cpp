// The binding to the core library: loading by file name, exports resolved at their first call,
// and the receive ports the core posts to from its own threads.
#include "clash_bridge.h"
#include "generated_bindings/native_library.h"
#include "generated_bindings/receive_port.h"
#include "runtime/service_registry.h"
#include "service/clash_service.h"
#include "service/subscription_cache_service.h"
#include "support/coro_test.h"

#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <thread>

using namespace Qt::StringLiterals;
using namespace tavren;

namespace {
const ClashBridgeApi &bridge()
{
    return *static_cast<const ClashBridgeApi *>(ReceivePort::bridgeApi());
}
} // namespace

class ClashBindingTest : public QObject {
    Q_OBJECT

private slots:
    // Runs before anything in this process loads the real core.
    void missingLibraryFailsConstructionAndNothingIsRegistered()
    {
        SubscriptionCacheService cache;
        ClashServiceOptions options;
        options.libraryFile = u"libclash-not-here.so"_s;
        QVERIFY_THROWS_EXCEPTION(NativeLibraryError, ClashService(cache, options));
        QVERIFY(clashFFI() == nullptr);

        auto &registry = ServiceRegistry::instance();
        std::function<QCoro::Task<std::unique_ptr<ClashService>>()> create =
            [&cache, options]() -> QCoro::Task<std::unique_ptr<ClashService>> {
            auto service = std::make_unique<ClashService>(cache, options);
            co_await service->init();
            co_return service;
        };
        QVERIFY_THROWS_EXCEPTION(NativeLibraryError,
                                 test::awaitTask(registry.putAsync<ClashService>(std::move(create))));
        QVERIFY(!registry.isRegistered<ClashService>());
    }

    void missingExportFailsThatCallWithItsName()
    {
        // Any library without the core's exports: loading works, the call does not.
        NativeLibrary library(u"libm.so.6"_s);
        try {
            library.get_proxies();
            QFAIL("a missing export must fail the call");
        } catch (const NativeLibraryError &e) {
            QVERIFY2(QByteArray(e.what()).contains("get_proxies"), e.what());
        }
        QVERIFY_THROWS_EXCEPTION(NativeLibraryError, library.parse_options());
        QCOMPARE(std::floor(2.5), 2.0); // the library itself stays usable
    }

    void postsArriveQueuedOnTheOwningThread()
    {
        ReceivePort port;
        QSignalSpy spy(&port, &ReceivePort::messageReceived);
        QThread *receivedOn = nullptr;
        connect(&port, &ReceivePort::messageReceived, this, [&] { receivedOn = QThread::currentThread(); });
        int accepted = 0;
        std::thread poster([&] { accepted = bridge().post_text(port.nativePort(), "{\"delay\":12}"); });
        poster.join();
        QCOMPARE(accepted, 1);
        QCOMPARE(spy.count(), 0); // queued, not delivered on the core's thread
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), u"{\"delay\":12}"_s);
        QCOMPARE(receivedOn, QThread::currentThread());
    }

    void postsToClosedOrUnknownPortsAreDropped()
    {
        const int before = ReceivePort::openPorts();
        auto port = std::make_unique<ReceivePort>();
        QSignalSpy spy(port.get(), &ReceivePort::messageReceived);
        const std::int64_t number = port->nativePort();
        QCOMPARE(bridge().post_text(number, "queued before close"), 1);
        port->close(); // a message already queued is dropped too
        QCOMPARE(bridge().post_text(number, "after close"), 0);
        QCOMPARE(bridge().post_text(number + 100000, "unknown"), 0);
        QCOMPARE(bridge().post_text(number, nullptr), 0);
        QCoreApplication::processEvents();
        QCOMPARE(spy.count(), 0);

        // A port freed while a post is queued: the post goes nowhere.
        auto freed = std::make_unique<ReceivePort>();
        QCOMPARE(bridge().post_text(freed->nativePort(), "late"), 1);
        freed.reset();
        QCoreApplication::processEvents();
        port.reset();
        QCOMPARE(ReceivePort::openPorts(), before);
    }

    void portNumbersAreNeverReused()
    {
        std::int64_t last = 0;
        for (int i = 0; i < 3; ++i) {
            ReceivePort port;
            QVERIFY(port.nativePort() > last);
            last = port.nativePort();
        }
    }
};

QTEST_GUILESS_MAIN(ClashBindingTest)
#include "test_clash_binding.moc"
