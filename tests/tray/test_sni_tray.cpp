// The Linux tray as a desktop's tray host sees it: a StatusNotifierItem registered with the
// watcher, its properties and icon, clicks on it, and its dbusmenu menu, on a private session
// bus with a stand-in watcher on a connection of its own.
#include "private_session.h"
#include "support/coro_test.h"

#include "platform/sni_tray.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QImage>
#include <QtEndian>
#include <QtTest>

using namespace Qt::StringLiterals;
using tavren::SniTray;
using tavren::TrayMenuItem;
using tavren::test::awaitTask;
namespace sni = tavren::sni;

namespace {

// The name under which Qt keeps this second connection inside the process; it is not a name on the
// bus.
const QString kWatcherConnection = u"fake-watcher"_s;

// Stands in for the desktop's StatusNotifierWatcher, with one host registered.
class FakeWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    // One entry per registration, repeats included, so a tray that registers twice shows up as a
    // longer list.
    QStringList registered;
    QStringList items() const { return registered; }
    // Reports a host from the beginning, so a tray looking at this property finds someone to
    // display it.
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

public slots:
    void RegisterStatusNotifierItem(const QString &service) { registered.append(service); }
    void RegisterStatusNotifierHost(const QString &service) { Q_UNUSED(service); }

signals:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierHostRegistered();
};

// Records what the tray passes on to its listener. Clicked keys stay in order of arrival, and
// init() replaces the whole record before each test.
struct Recorder : tavren::TrayListener {
    int leftDowns = 0;
    int rightDowns = 0;
    QStringList clicked;
    void onTrayIconMouseDown() override { ++leftDowns; }
    void onTrayIconRightMouseDown() override { ++rightDowns; }
    void onTrayMenuItemClick(const QString &key) override { clicked.append(key); }
};

// Collects a signal the tray emits on the bus.
class SignalSpy : public QObject {
    Q_OBJECT

public:
    QList<QDBusMessage> received;

public slots:
    // A slot that takes just the message accepts a signal with whatever arguments, so this one
    // class serves icon, tool tip and menu signals alike.
    void take(const QDBusMessage &message) { received.append(message); }
};

// Finds the connection by name, so it is usable only between initTestCase, which opens it, and
// cleanupTestCase, which closes it.
QDBusConnection watcherBus()
{
    return QDBusConnection(kWatcherConnection);
}

// Sends a method call from the watcher's connection and returns the reply, which may be an error
// message. Callers that need the content check the type first.
QDBusMessage call(const QString &service, const QString &path, const QString &interface, const QString &method,
                  const QVariantList &arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    // The tray answers on this thread's event loop: wait for the answer with the loop running.
    QDBusPendingCall pending = watcherBus().asyncCall(message, 5000);
    // One second longer than the call's own limit of 5000 ms, so a silent tray normally ends as a
    // D-Bus error with a text, and this deadline is only the backstop.
    QDeadlineTimer deadline(6000);
    while (!pending.isFinished() && !deadline.hasExpired())
        QTest::qWait(5);
    return pending.reply();
}

// Reads one property through the standard Get call. If that fails, it prints the error and returns
// an invalid QVariant, so the caller's comparison fails with the cause already in the output.
QVariant readProperty(const QString &service, const QString &path, const QString &interface, const QString &name)
{
    const QDBusMessage reply = call(service, path, u"org.freedesktop.DBus.Properties"_s, u"Get"_s, {interface, name});
    if (reply.type() != QDBusMessage::ReplyMessage) {
        qWarning("%s: %s", qPrintable(name), qPrintable(reply.errorMessage()));
        return {};
    }
    // Get returns its value wrapped in a D-Bus variant, which is taken off here.
    return reply.arguments().value(0).value<QDBusVariant>().variant();
}

// Structures and arrays arrive as an undecoded QDBusArgument. The stream operator of T reads it,
// and T must match the signature sent on the bus.
template <class T> T demarshal(const QVariant &value)
{
    T result{};
    qvariant_cast<QDBusArgument>(value) >> result;
    return result;
}

// Builds the menu in one of two states. The flag drives three items: proxy and global follow it,
// rule is its opposite. The last two items are the same in both, so going from menuOf(false) to
// menuOf(true) changes exactly the first three. "not_yet" carries an underscore to exercise the
// escaping of labels.
std::vector<TrayMenuItem> menuOf(bool checked)
{
    return {{u"proxy"_s, u"系统代理"_s, true, TrayMenuItem::Toggle::Check, checked},
            {u"rule"_s, u"规则模式"_s, true, TrayMenuItem::Toggle::Radio, !checked},
            {u"global"_s, u"全局模式"_s, true, TrayMenuItem::Toggle::Radio, checked},
            {u"later"_s, u"not_yet"_s, false},
            {u"exit"_s, u"退出"_s, true}};
}

} // namespace

class TestSniTray : public QObject {
    Q_OBJECT

    FakeWatcher m_watcher;
    // Created anew by init() for each test and each data row, and destroyed by cleanup().
    std::unique_ptr<SniTray> m_tray;
    Recorder m_recorder;

    // Needs a live m_tray; the name belongs to the current tray and has to be asked for again
    // after a new one is made.
    QString service() const { return m_tray->serviceName(); }
    QVariant itemProperty(const QString &name) const
    {
        return readProperty(service(), u"/StatusNotifierItem"_s, u"org.kde.StatusNotifierItem"_s, name);
    }
    // Fetches the whole menu: from the root, id 0, with depth -1 for all levels and an empty list
    // of names for all properties. The reply holds the revision and then the layout. If the call
    // fails, the result is an empty layout without children.
    sni::MenuLayout layout()
    {
        const QDBusMessage reply = call(service(), u"/MenuBar"_s, u"com.canonical.dbusmenu"_s, u"GetLayout"_s,
                                        {0, -1, QStringList()});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
            return {};
        return demarshal<sni::MenuLayout>(reply.arguments().at(1));
    }
    // Looks up an item by its label as sent on the bus, so underscores are doubled: "not__yet",
    // not "not_yet". Returns -1 if there is no such item, which cannot be confused with an id
    // since the root is 0 and the items follow from 1.
    int idOf(const QString &label)
    {
        for (const auto &child : layout().children) {
            if (child.properties.value(u"label"_s).toString() == label)
                return child.id;
        }
        return -1;
    }

private slots:
    void initTestCase()
    {
        // Comes first because the steps below claim the watcher's well-known name, which must
        // happen on the private bus and not on the user's desktop.
        TAVREN_REQUIRE_PRIVATE_SESSION();
        // The D-Bus types have to be known to Qt before a reply containing them can be decoded.
        sni::registerTypes();
        auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, kWatcherConnection);
        QVERIFY(bus.isConnected());
        // The object is put in place before the name is claimed, so whoever reacts to the name's
        // appearance can call it right away.
        QVERIFY(bus.registerObject(u"/StatusNotifierWatcher"_s, &m_watcher,
                                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                                       QDBusConnection::ExportAllSignals));
        QVERIFY(bus.registerService(u"org.kde.StatusNotifierWatcher"_s));
    }

    void init()
    {
        // Emptied before the new tray exists, so that its registration cannot be wiped by
        // accident.
        m_watcher.registered.clear();
        m_recorder = Recorder();
        m_tray = std::make_unique<SniTray>();
        // The tray gets a pointer to m_recorder, a member that lives longer than each tray because
        // cleanup() destroys the tray first.
        m_tray->addListener(&m_recorder);
        // Icon and menu are awaited, so each test starts with both set. The tool tip is
        // deliberately left for the tests to set.
        awaitTask(m_tray->setIcon(u"assets/images/app_tray.png"_s));
        awaitTask(m_tray->setContextMenu(menuOf(false)));
    }

    void cleanup()
    {
        // Destroys the tray while the watcher's connection is still open and before the recorder
        // is replaced.
        m_tray.reset();
    }

    void cleanupTestCase()
    {
        watcherBus().unregisterService(u"org.kde.StatusNotifierWatcher"_s);
        QDBusConnection::disconnectFromBus(kWatcherConnection);
    }

    void registersWithTheWatcher()
    {
        // The registration arrives over the bus, hence the waiting comparison. The list must hold
        // this one name and nothing more.
        QTRY_COMPARE(m_watcher.registered, QStringList{service()});
        // The name contains the process id, followed by a further part that is not checked here.
        QVERIFY(service().startsWith(u"org.kde.StatusNotifierItem-%1-"_s.arg(QCoreApplication::applicationPid())));
        // Asks the bus itself whether the name is owned, and not only whether the watcher was told
        // of it.
        QVERIFY(watcherBus().interface()->isServiceRegistered(service()));
        QTRY_VERIFY(m_tray->isAvailable());
    }

    void itemProperties_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("category") << u"Category"_s << QVariant(u"ApplicationStatus"_s);
        QTest::newRow("status") << u"Status"_s << QVariant(u"Active"_s);
        QTest::newRow("id") << u"Id"_s << QVariant(u"test_sni_tray"_s);
        // The path has its own D-Bus type, so the expected value must be a QDBusObjectPath; a
        // plain string would not be equal. layout() calls the menu at this same path.
        QTest::newRow("menu") << u"Menu"_s << QVariant::fromValue(QDBusObjectPath(u"/MenuBar"_s));
        QTest::newRow("item is no menu") << u"ItemIsMenu"_s << QVariant(false);
        // With no icon name given, the image is supplied as pixel data through IconPixmap, which
        // the next test examines.
        QTest::newRow("no icon name") << u"IconName"_s << QVariant(QString());
    }

    void itemProperties()
    {
        QFETCH(QString, name);
        QFETCH(QVariant, expected);
        QCOMPARE(itemProperty(name), expected);
    }

    void iconPixmapsAreTheAssetInBigEndianArgb()
    {
        const auto pixmaps = demarshal<sni::Pixmaps>(itemProperty(u"IconPixmap"_s));
        QList<int> sides;
        for (const auto &pixmap : pixmaps) {
            QCOMPARE(pixmap.width, pixmap.height);
            // Four bytes per pixel without padding between rows: the 22 pixel icon takes 22 * 22 *
            // 4 = 1936 bytes.
            QCOMPARE(pixmap.bytes.size(), pixmap.width * pixmap.height * 4);
            sides.append(pixmap.width);
        }
        // Sizes come in ascending order, and the last one is the asset at its own size of 64.
        QCOMPARE(sides, (QList<int>{16, 22, 32, 64}));
        // ARGB32 keeps colours unscaled by alpha, the same form that pixel() returns, so the
        // values can be compared directly.
        const QImage asset = QImage(u":/assets/images/app_tray.png"_s).convertToFormat(QImage::Format_ARGB32);
        const auto &full = pixmaps.last();
        for (const QPoint at : {QPoint(0, 0), QPoint(32, 32), QPoint(20, 45)}) {
            // Rows are 64 pixels wide, so the point (20, 45) starts at byte 4 * (45 * 64 + 20) =
            // 11600. Reading the four bytes as big-endian gives the same number on machines of
            // either byte order.
            const quint32 wire = qFromBigEndian<quint32>(full.bytes.constData() + 4 * (at.y() * 64 + at.x()));
            QCOMPARE(wire, asset.pixel(at));
        }
        const auto tip = demarshal<sni::ToolTip>(itemProperty(u"ToolTip"_s));
        // No tool tip has been set yet, so the title must fall back to the application's display
        // name.
        QCOMPARE(tip.title, QGuiApplication::applicationDisplayName());
    }

    void switchingTheIconTellsTheHost()
    {
        SignalSpy spy;
        // Connected before the icon is changed; a signal sent earlier would be lost and the counts
        // below would not add up.
        QVERIFY(watcherBus().connect(service(), u"/StatusNotifierItem"_s, u"org.kde.StatusNotifierItem"_s,
                                     u"NewIcon"_s, &spy, SLOT(take(QDBusMessage))));
        const auto before = demarshal<sni::Pixmaps>(itemProperty(u"IconPixmap"_s));
        awaitTask(m_tray->setIcon(u"assets/images/network.png"_s));
        QTRY_COMPARE(spy.received.size(), 1);
        const auto other = demarshal<sni::Pixmaps>(itemProperty(u"IconPixmap"_s));
        // The largest pixmap follows the new image's own width, 320, where the first icon ended at
        // 64.
        QCOMPARE(other.last().width, 320);
        awaitTask(m_tray->setIcon(u"assets/images/app_tray.png"_s));
        QTRY_COMPARE(spy.received.size(), 2);
        // Going back to the first icon must give the same bytes as before, not a copy scaled from
        // the other image.
        QCOMPARE(demarshal<sni::Pixmaps>(itemProperty(u"IconPixmap"_s)).last().bytes, before.last().bytes);
        // The same icon again is no change.
        awaitTask(m_tray->setIcon(u"assets/images/app_tray.png"_s));
        // No signal is expected, so there is nothing to wait for; the pause leaves time for a
        // wrong one to arrive.
        QTest::qWait(200);
        QCOMPARE(spy.received.size(), 2);
    }

    void toolTipNamesWhatItIsGiven()
    {
        SignalSpy spy;
        QVERIFY(watcherBus().connect(service(), u"/StatusNotifierItem"_s, u"org.kde.StatusNotifierItem"_s,
                                     u"NewToolTip"_s, &spy, SLOT(take(QDBusMessage))));
        awaitTask(m_tray->setToolTip(u"Tavren Pro"_s, u"当前节点: HK-01"_s));
        QTRY_COMPARE(spy.received.size(), 1);
        auto tip = demarshal<sni::ToolTip>(itemProperty(u"ToolTip"_s));
        QCOMPARE(tip.title, u"Tavren Pro"_s);
        QCOMPARE(tip.text, u"当前节点: HK-01"_s);
        // The same text again is no change; another one is.
        awaitTask(m_tray->setToolTip(u"Tavren Pro"_s, u"当前节点: HK-01"_s));
        // Two signals are expected for three calls, as the repeated text in between must stay
        // silent.
        awaitTask(m_tray->setToolTip(u"Tavren Pro"_s, u"当前节点: JP-02"_s));
        QTRY_COMPARE(spy.received.size(), 2);
        tip = demarshal<sni::ToolTip>(itemProperty(u"ToolTip"_s));
        QCOMPARE(tip.text, u"当前节点: JP-02"_s);
    }

    void clicksReachTheListeners()
    {
        // The two numbers are the screen position of the click, which the call's signature
        // requires.
        const auto reply = call(service(), u"/StatusNotifierItem"_s, u"org.kde.StatusNotifierItem"_s, u"Activate"_s, {3, 4});
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        QTRY_COMPARE(m_recorder.leftDowns, 1);
        call(service(), u"/StatusNotifierItem"_s, u"org.kde.StatusNotifierItem"_s, u"ContextMenu"_s, {3, 4});
        QTRY_COMPARE(m_recorder.rightDowns, 1);
        // The right click must not have been counted as a left one as well.
        QCOMPARE(m_recorder.leftDowns, 1);
    }

    void menuLayout_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("toggleType");
        QTest::addColumn<int>("toggleState");
        // Toggle states are 0 for off and 1 for on. In the rows for plain items, -2 means that the
        // property is absent: it is the default used when reading it below and not a state the
        // tray sends.
        QTest::newRow("checkable") << 0 << u"系统代理"_s << true << u"checkmark"_s << 0;
        QTest::newRow("radio, on") << 1 << u"规则模式"_s << true << u"radio"_s << 1;
        QTest::newRow("radio, off") << 2 << u"全局模式"_s << true << u"radio"_s << 0;
        // In these menus a single underscore marks the mnemonic letter, so a real one has to be
        // doubled to be displayed.
        QTest::newRow("disabled, mnemonic mark escaped") << 3 << u"not__yet"_s << false << QString() << -2;
        QTest::newRow("plain") << 4 << u"退出"_s << true << QString() << -2;
    }

    void menuLayout()
    {
        QFETCH(int, row);
        QFETCH(QString, label);
        QFETCH(bool, enabled);
        QFETCH(QString, toggleType);
        QFETCH(int, toggleState);
        const sni::MenuLayout root = layout();
        QCOMPARE(root.id, 0);
        QCOMPARE(root.properties.value(u"children-display"_s).toString(), u"submenu"_s);
        QCOMPARE(root.children.size(), 5);
        const auto &item = root.children.at(row);
        // Ids are given in menu order starting from 1, because 0 is the root.
        QCOMPARE(item.id, row + 1);
        QCOMPARE(item.properties.value(u"label"_s).toString(), label);
        // A missing property would read as false, so the tray has to state "enabled" for the items
        // that are.
        QCOMPARE(item.properties.value(u"enabled"_s).toBool(), enabled);
        QCOMPARE(item.properties.value(u"toggle-type"_s).toString(), toggleType);
        QCOMPARE(item.properties.value(u"toggle-state"_s, -2).toInt(), toggleState);
        QCOMPARE(readProperty(service(), u"/MenuBar"_s, u"com.canonical.dbusmenu"_s, u"Version"_s).toUInt(), 3u);
    }

    void menuEventsReportTheKey()
    {
        // The disabled item stands between two enabled ones, so the expected list "exit", "proxy"
        // also shows that the events after it still get through.
        for (const QString &label : {u"退出"_s, u"not__yet"_s, u"系统代理"_s}) {
            const int id = idOf(label);
            QVERIFY(id > 0);
            // The arguments are the item's id, the kind of event, a data value wrapped as a
            // variant, and a timestamp. Their types have to match the method's signature, hence
            // the explicit wrapper and the unsigned 0u. A disabled item still answers the call
            // normally.
            const auto reply = call(service(), u"/MenuBar"_s, u"com.canonical.dbusmenu"_s, u"Event"_s,
                                    {id, u"clicked"_s, QVariant::fromValue(QDBusVariant(0)), 0u});
            QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        }
        // The disabled item reports nothing; the check mark waits for the menu to be set again.
        QTRY_COMPARE(m_recorder.clicked, (QStringList{u"exit"_s, u"proxy"_s}));
        QCOMPARE(layout().children.at(0).properties.value(u"toggle-state"_s).toInt(), 0);
    }

    void newStatesAndNewItemsReachTheHost()
    {
        SignalSpy properties;
        SignalSpy layouts;
        // Both signals are watched from the start, since the test is about which of the two is
        // sent for which kind of change.
        QVERIFY(watcherBus().connect(service(), u"/MenuBar"_s, u"com.canonical.dbusmenu"_s,
                                     u"ItemsPropertiesUpdated"_s, &properties, SLOT(take(QDBusMessage))));
        QVERIFY(watcherBus().connect(service(), u"/MenuBar"_s, u"com.canonical.dbusmenu"_s, u"LayoutUpdated"_s,
                                     &layouts, SLOT(take(QDBusMessage))));
        // The same items with other states: only the changed ones, by id.
        awaitTask(m_tray->setContextMenu(menuOf(true)));
        QTRY_COMPARE(properties.received.size(), 1);
        const auto updated = demarshal<QList<sni::MenuItemProperties>>(properties.received.at(0).arguments().at(0));
        QList<int> ids;
        for (const auto &item : updated)
            ids.append(item.id);
        // menuOf(true) flips proxy, rule and global, which have the ids 1, 2 and 3. Items 4 and 5
        // are unchanged and must not be sent.
        QCOMPARE(ids, (QList<int>{1, 2, 3}));
        QCOMPARE(updated.at(0).properties.value(u"toggle-state"_s).toInt(), 1);
        QCOMPARE(layout().children.at(2).properties.value(u"toggle-state"_s).toInt(), 1);
        // A change of state alone must not make the host fetch the whole menu again.
        QCOMPARE(layouts.received.size(), 0);

        // Other items: a new layout revision.
        const uint revision = call(service(), u"/MenuBar"_s, u"com.canonical.dbusmenu"_s, u"GetLayout"_s,
                                   {0, -1, QStringList()})
                                  .arguments()
                                  .at(0)
                                  .toUInt();
        // Down from five items to one, so single property updates cannot describe the change.
        awaitTask(m_tray->setContextMenu({{u"exit"_s, u"退出"_s, true}}));
        QTRY_COMPARE(layouts.received.size(), 1);
        // The signal carries the new revision, exactly one above the one read just before the
        // change.
        QCOMPARE(layouts.received.at(0).arguments().at(0).toUInt(), revision + 1);
        QCOMPARE(layout().children.size(), 1);
    }

    void registersAgainWithANewWatcher()
    {
        // Waits for the first registration, so that it cannot arrive after the list is cleared and
        // be taken for the second one.
        QTRY_COMPARE(m_watcher.registered.size(), 1);
        // Gives up only the name; the connection and the watcher object stay, which looks to the
        // tray like a watcher that has quit.
        QVERIFY(watcherBus().unregisterService(u"org.kde.StatusNotifierWatcher"_s));
        QTRY_VERIFY(!m_tray->isAvailable());
        // Cleared while no watcher is present, so whatever appears later comes from the new
        // registration.
        m_watcher.registered.clear();
        QVERIFY(watcherBus().registerService(u"org.kde.StatusNotifierWatcher"_s));
        QTRY_COMPARE(m_watcher.registered, QStringList{service()});
        QTRY_VERIFY(m_tray->isAvailable());
    }

    void destroyLeavesTheBus()
    {
        // Copied first, so the check below does not depend on what the tray reports after
        // destroy().
        const QString name = service();
        m_tray->destroy();
        QTRY_VERIFY(!watcherBus().interface()->isServiceRegistered(name));
    }
};

// Written out in place of Qt's ready-made main macro, because the private session must be entered
// before the application object exists.
int main(int argc, char **argv)
{
    // Has to stay the first step: once something in the process has connected to the session bus,
    // it would be too late to choose another one.
    tavren::test::enterPrivateSession(argc, argv);
    QGuiApplication app(argc, argv);
    TestSniTray test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_sni_tray.moc"
