// Notifications reach a notification server on a private session bus with the expected fields.
#include "private_session.h"
#include "support/coro_test.h"

#include "service/notification_service.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QtTest>

using namespace Qt::StringLiterals;
using tavren::NotificationFacility;
using tavren::NotificationService;
using tavren::test::awaitTask;

namespace {

// Keeps the arguments of one call for later checks; the icon is the one argument left out.
struct Received {
    QString appName;
    uint replacesId = 0;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int timeout = 0;
};

// Stands in for the desktop's notification daemon, on a connection of its own.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    QList<Received> received;

public slots:
    // Qt derives the D-Bus signature from these parameter types, so their order and types must
    // match the standard Notify method, or the call would not find this slot.
    uint Notify(const QString &appName, uint replacesId, const QString &icon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int timeout)
    {
        Q_UNUSED(icon);
        received.append({appName, replacesId, summary, body, actions, hints, timeout});
        // The first call returns 101, the second 102. These differ from the service's own counter
        // of 1 and 2, so the two cannot be mistaken for each other.
        return uint(100 + received.size());
    }
};

} // namespace

class TestNotificationService : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        TAVREN_REQUIRE_PRIVATE_SESSION();
        NotificationFacility::setInstance(nullptr);
    }

    void reachesTheServerWithTheFields()
    {
        // A named connection of its own gives the server a separate place on the bus, so the
        // service reaches it through the bus like any other program.
        auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, u"fake-notifications"_s);
        FakeNotificationServer server;
        // The object is registered before the name is claimed, so that whoever sees the name also
        // finds the object behind it.
        QVERIFY(bus.registerObject(u"/org/freedesktop/Notifications"_s, &server,
                                   QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService(u"org.freedesktop.Notifications"_s));

        {
            NotificationService service;
            QCOMPARE(awaitTask(service.init()), &service);
            QCOMPARE(service.notificationCounter(), 0);
            awaitTask(service.showNotification(u"TavrenPro正在运行"_s));
            QCOMPARE(service.notificationCounter(), 1);
            awaitTask(service.showNotification(u"clash is now running."_s));
            QCOMPARE(service.notificationCounter(), 2);
        }
        QCOMPARE(server.received.size(), 2);
        const Received &first = server.received.at(0);
        QCOMPARE(first.appName, u"tavren pro"_s);
        QCOMPARE(first.summary, u"Vantle"_s);
        QCOMPARE(first.body, u"TavrenPro正在运行"_s);
        // Actions are sent as a flat list of pairs: the key "default", then its label "act".
        QCOMPARE(first.actions, (QStringList{u"default"_s, u"act"_s}));
        // Urgency 1 is the normal level, and the timeout of -1 below leaves the duration to the
        // server.
        QCOMPARE(first.hints.value(u"urgency"_s).toInt(), 1);
        QCOMPARE(first.timeout, -1);
        // 0 means that no earlier notification is replaced, so both messages stay separate.
        QCOMPARE(first.replacesId, 0u);
        QCOMPARE(server.received.at(1).body, u"clash is now running."_s);
        QCOMPARE(server.received.at(1).replacesId, 0u); // identifier 1 is a new notification

        // A new process starts counting at 0 again.
        NotificationService restarted;
        awaitTask(restarted.init());
        QCOMPARE(restarted.notificationCounter(), 0);
        awaitTask(restarted.showNotification(u"again"_s));
        QCOMPARE(restarted.notificationCounter(), 1);
        QCOMPARE(server.received.size(), 3);

        // The name is given up so that the next test finds no server on the same bus.
        bus.unregisterService(u"org.freedesktop.Notifications"_s);
        bus.unregisterObject(u"/org/freedesktop/Notifications"_s);
        QDBusConnection::disconnectFromBus(u"fake-notifications"_s);
    }

    void failureReachesTheCallerAndTheCounterStillGrows()
    {
        // No notification server on the bus: init still succeeds, the show fails.
        NotificationService service;
        awaitTask(service.init());
        // The error crosses the awaited task and is thrown again here, so callers have to expect
        // it.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, awaitTask(service.showNotification(u"x"_s)));
        // The counter counts attempts, not deliveries: the failed show still used up a number.
        QCOMPARE(service.notificationCounter(), 1);
    }
};

TAVREN_PRIVATE_SESSION_TEST_MAIN(TestNotificationService)
#include "test_notification_service.moc"
