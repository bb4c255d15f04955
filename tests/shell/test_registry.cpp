/*
 * Checks how the registry starts, finds, removes and scopes its entries, with small probe types
 * that differ in base class. The probes write to one shared event list, from which a test reads
 * whether a start, a close or a destruction took place. Registry and navigator are process-wide,
 * so init() empties the registry before each test. Asynchronous registrations are run to their end
 * with QCoro::waitFor, and the failing ones are caught within a task of their own.
 */
#include "shell/navigator.h"
#include "runtime/service_registry.h"

#include <QCoroTask>
#include <QTest>

using namespace tavren;

namespace {
QStringList g_events;

// Its base class makes it permanent: remove() refuses it and the end of a page leaves it
// registered.
struct Service : ServiceBase {
    void onStart() override { g_events << QStringLiteral("service start"); }
    void onClose() override { g_events << QStringLiteral("service close"); }
};
// Unlike Service it can be removed, and its onClose() must then run.
struct Controller : ControllerBase {
    int id = 0;
    void onStart() override { g_events << QStringLiteral("controller start"); }
    void onClose() override { g_events << QStringLiteral("controller close"); }
};
// Has no base class and so no start or close hook; the destructor is the one trace its removal
// leaves.
struct Plain {
    int id = 0;
    ~Plain() { g_events << QStringLiteral("plain gone"); }
};
// A second plain type, because the registry keys by type and the page test already has Plain
// registered outside the page.
struct PagePlain {};
// A service with its own asynchronous start.
struct Started : ControllerBase {
    bool failing = false;
    bool started = false;
    // Yields the object itself when done. With failing set it throws before started changes, so
    // started is true only after a full run.
    QCoro::Task<Started *> init()
    {
        if (failing)
            throw std::runtime_error("init failed");
        started = true;
        co_return this;
    }
};

// Blocks, with events still handled, until the task ends. Use it only for tasks that do not throw.
template <class T> T runSync(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}
} // namespace

class TestRegistry : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        // Reset comes before the clear, since closing the previous test's entries writes to the
        // event list.
        ServiceRegistry::instance().reset();
        g_events.clear();
    }

    void registerKeepsFirstInstanceAndRunsStartOnce()
    {
        auto &registry = ServiceRegistry::instance();
        auto *first = registry.put(std::make_unique<Controller>());
        first->id = 1;
        // The registry already holds a Controller, so put() returns the first one, id 1, and the
        // new object is never started: the list keeps a single start event.
        auto *second = registry.put(std::make_unique<Controller>());
        QCOMPARE(second, first);
        QCOMPARE(registry.find<Controller>().id, 1);
        QCOMPARE(g_events, QStringList{QStringLiteral("controller start")});
    }

    void findUnregisteredThrows()
    {
        QVERIFY(!ServiceRegistry::instance().isRegistered<Plain>());
        QVERIFY_THROWS_EXCEPTION(ServiceNotFound, ServiceRegistry::instance().find<Plain>());
    }

    void deleteByKind()
    {
        auto &registry = ServiceRegistry::instance();
        QVERIFY(!registry.remove<Plain>()); // not registered

        auto *service = registry.put(std::make_unique<Service>());
        // A refused removal must have no side effect: same pointer, no close event.
        QVERIFY(!registry.remove<Service>());
        QCOMPARE(&registry.find<Service>(), service);
        QVERIFY(!g_events.contains(QStringLiteral("service close")));

        registry.put(std::make_unique<Controller>());
        QVERIFY(registry.remove<Controller>());
        QVERIFY(!registry.isRegistered<Controller>());
        QVERIFY(g_events.contains(QStringLiteral("controller close")));

        registry.put(std::make_unique<Plain>());
        QVERIFY(registry.remove<Plain>());
        QVERIFY(g_events.contains(QStringLiteral("plain gone")));
    }

    void asyncRegistration()
    {
        auto &registry = ServiceRegistry::instance();
        std::function<QCoro::Task<std::unique_ptr<Plain>>()> makePlain =
            []() -> QCoro::Task<std::unique_ptr<Plain>> {
            auto plain = std::make_unique<Plain>();
            plain->id = 7;
            co_return plain;
        };
        // The pointer returned is the registered object, with the id of 7 set by the factory.
        auto *made = runSync(registry.putAsync<Plain>(std::move(makePlain)));
        QCOMPARE(made->id, 7);
        QCOMPARE(&registry.find<Plain>(), made);

        // QCoro::waitFor never returns when the awaited task throws: catch inside.
        bool thrown = false;
        // A coroutine lambda reads its captures from the lambda object, so it is kept in a named
        // variable that outlives the wait.
        auto attempt = [&]() -> QCoro::Task<> {
            std::function<QCoro::Task<std::unique_ptr<Controller>>()> failing =
                []() -> QCoro::Task<std::unique_ptr<Controller>> {
                // The co_return below is never reached, but it makes the lambda a coroutine, so
                // the exception travels in the task and surfaces at the co_await.
                throw std::runtime_error("init failed");
                co_return std::unique_ptr<Controller>();
            };
            try {
                co_await registry.putAsync<Controller>(std::move(failing));
            } catch (const std::runtime_error &) {
                thrown = true;
            }
        };
        QCoro::waitFor(attempt());
        QVERIFY(thrown);
        QVERIFY(!registry.isRegistered<Controller>());
    }

    // Registered only once its init() has finished; a failed init registers nothing.
    void startedRegistration()
    {
        auto &registry = ServiceRegistry::instance();
        bool thrown = false;
        auto attempt = [&]() -> QCoro::Task<> {
            auto failing = std::make_unique<Started>();
            failing->failing = true;
            try {
                co_await registry.putStarted(std::move(failing));
            } catch (const std::runtime_error &) {
                thrown = true;
            }
        };
        QCoro::waitFor(attempt());
        QVERIFY(thrown);
        QVERIFY(!registry.isRegistered<Started>());

        // The failed attempt must not block the type: a fresh object of it registers normally.
        auto fresh = std::make_unique<Started>();
        Started *made = runSync(registry.putStarted(std::move(fresh)));
        QVERIFY(made->started);
        QCOMPARE(&registry.find<Started>(), made);
    }

    // Registrations made while a routed page is current go away with the page; services stay.
    void pageRoutesRemoveWhatTheyRegistered()
    {
        auto &registry = ServiceRegistry::instance();
        auto &navigator = Navigator::instance();
        int scope = 0;
        // The third argument is the new page's scope number. The slot runs directly within push(),
        // so scope is set by the time push() returns.
        auto connection = connect(&navigator, &Navigator::pushRequested, this,
                                  [&scope](const QString &, const QVariantMap &, int s) { scope = s; });

        registry.put(std::make_unique<Plain>()); // root's first screen: never removed
        navigator.push(QStringLiteral("Shop"));
        QVERIFY(scope > 0);
        // These three fall into the page's scope. When it ends, PagePlain and Controller must go,
        // while Service stays for its base class and Plain because it was registered before the
        // push.
        registry.put(std::make_unique<PagePlain>());
        registry.put(std::make_unique<Controller>());
        registry.put(std::make_unique<Service>());
        // Reports the page as gone by hand, since no page stack runs here.
        navigator.pageRemoved(scope);
        disconnect(connection);

        QVERIFY(!registry.isRegistered<PagePlain>());
        QVERIFY(!registry.isRegistered<Controller>());
        QVERIFY(registry.isRegistered<Service>());
        QVERIFY(registry.isRegistered<Plain>());
        QCOMPARE(registry.currentScope(), 0);
    }
};

QTEST_GUILESS_MAIN(TestRegistry)
#include "test_registry.moc"
