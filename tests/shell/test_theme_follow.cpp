// The theme that follows the desktop: the XDG desktop portal's "color-scheme" read once and
// followed through its change signal, on a private session bus with a stand-in portal; and the
// theme choice as the settings entry stores it.
#include "private_session.h"

#include "platform/color_scheme.h"
#include "runtime/settings_store.h"
#include "screen/controller/theme_controller.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

using namespace tavren;
using namespace Qt::StringLiterals;

namespace {

const QString kPortalConnection = u"fake-portal"_s;
const QString kService = u"org.freedesktop.portal.Desktop"_s;
const QString kPath = u"/org/freedesktop/portal/desktop"_s;
const QString kInterface = u"org.freedesktop.portal.Settings"_s;

// Stands in for xdg-desktop-portal's Settings interface; Read answers as its first version does
// (the value inside one more variant).
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    uint colorScheme = 0;
    // Lets a test see that a request has reached the portal, whatever the answer was; it runs on
    // across tests and is never reset.
    int reads = 0;

public slots:
    // Callable over D-Bus because it is a slot and the object is registered with ExportAllSlots.
    // change() is no slot and stays local to the test.
    QDBusVariant Read(const QString &group, const QString &key)
    {
        ++reads;
        // Another group or key is answered with an empty string in a single variant, not with a
        // D-Bus error.
        if (group != u"org.freedesktop.appearance"_s || key != u"color-scheme"_s)
            return QDBusVariant(QVariant(QString()));
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(colorScheme))));
    }

public:
    void change(uint value)
    {
        // Stored before the signal goes out, so a Read that follows the signal returns the same
        // value.
        colorScheme = value;
        QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, u"SettingChanged"_s);
        // The value is wrapped once here, one level less than in the answer of Read. The
        // QDBusVariant makes the third argument a D-Bus variant; a bare uint would change the
        // signal's signature.
        signal << u"org.freedesktop.appearance"_s << u"color-scheme"_s
               << QVariant::fromValue(QDBusVariant(QVariant(value)));
        QDBusConnection(kPortalConnection).send(signal);
    }
};

} // namespace

// One portal object serves all tests and its colour scheme carries over, so the tests that depend
// on a value set it before they start a reader.
class TestThemeFollow : public QObject {
    Q_OBJECT
    FakePortal m_portal;

    bool registerPortal()
    {
        return QDBusConnection(kPortalConnection).registerService(kService);
    }

private slots:
    void initTestCase()
    {
        TAVREN_REQUIRE_PRIVATE_SESSION();
        // Has to come before open(), so that standard paths looked up from then on lead to the
        // test locations.
        QStandardPaths::setTestModeEnabled(true);
        SettingsStore::instance().open();
        auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, kPortalConnection);
        QVERIFY(bus.isConnected());
        // Only the object is registered here. The service name is left free, because the first
        // test needs a bus on which no portal answers.
        QVERIFY(bus.registerObject(kPath, &m_portal, QDBusConnection::ExportAllSlots));
    }

    void init()
    {
        // Removes the theme entries of the previous test or data row, which a new controller could
        // otherwise pick up.
        SettingsStore::instance().clear();
    }

    void noPortalMeansNoPreference()
    {
        QDBusConnection(kPortalConnection).unregisterService(kService);
        DesktopColorScheme scheme;
        scheme.start();
        QTest::qWait(300); // the failed call's answer
        QCOMPARE(scheme.scheme(), DesktopColorScheme::Scheme::NoPreference);
        QVERIFY(!scheme.prefersDark());
        // The name stays registered from here until cleanupTestCase(), and the later tests need
        // it.
        QVERIFY(registerPortal());
    }

    void readsThePortal_data()
    {
        QTest::addColumn<uint>("value");
        QTest::addColumn<DesktopColorScheme::Scheme>("scheme");
        QTest::newRow("no preference") << 0u << DesktopColorScheme::Scheme::NoPreference;
        QTest::newRow("dark") << 1u << DesktopColorScheme::Scheme::Dark;
        QTest::newRow("light") << 2u << DesktopColorScheme::Scheme::Light;
        // A value outside 0 to 2 counts as no preference.
        QTest::newRow("unknown") << 7u << DesktopColorScheme::Scheme::NoPreference;
    }
    void readsThePortal()
    {
        QFETCH(uint, value);
        QFETCH(DesktopColorScheme::Scheme, scheme);
        // Either outcome will do, so the rows work both after the test above and when run on their
        // own.
        QVERIFY(registerPortal() || QDBusConnection::sessionBus().interface()->isServiceRegistered(kService));
        m_portal.colorScheme = value;
        const int readsBefore = m_portal.reads;
        DesktopColorScheme reader;
        reader.start();
        // The counter has to pass its old value, which shows that this reader sent a request of
        // its own and the scheme did not merely match beforehand.
        QTRY_VERIFY(m_portal.reads > readsBefore);
        QTRY_COMPARE(reader.scheme(), scheme);
        // The counter rises when the request arrives at the portal, before the reader has the
        // answer. The pause lets the answer come in, and the scheme is then checked again.
        QTest::qWait(50);
        QCOMPARE(reader.scheme(), scheme);
    }

    void followsTheChangeSignal()
    {
        m_portal.colorScheme = 2;
        DesktopColorScheme reader;
        QSignalSpy changed(&reader, &DesktopColorScheme::schemeChanged);
        reader.start();
        QTRY_COMPARE(reader.scheme(), DesktopColorScheme::Scheme::Light);
        m_portal.change(1);
        QTRY_COMPARE(reader.scheme(), DesktopColorScheme::Scheme::Dark);
        m_portal.change(1); // the same value again changes nothing
        m_portal.change(0);
        QTRY_COMPARE(reader.scheme(), DesktopColorScheme::Scheme::NoPreference);
        // Light from the first read, then dark, then no preference make three; the repeated 1 adds
        // none. Signals from one sender arrive in order, so the repeat was already handled when
        // the last scheme showed up.
        QCOMPARE(changed.count(), 3);
    }

    // In each row the stored flag is the opposite of the expected result, so a controller that
    // just kept it would fail. In the two explicit rows the desktop disagrees with the choice as
    // well. Without a desktop preference, "system" ends up light.
    void themeChoice_data()
    {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<bool>("storedDark");
        QTest::addColumn<uint>("desktop");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("follows");
        QTest::newRow("light on a dark desktop") << u"light"_s << true << 1u << false << false;
        QTest::newRow("dark on a light desktop") << u"dark"_s << false << 2u << true << false;
        QTest::newRow("system, desktop dark") << u"system"_s << false << 1u << true << true;
        QTest::newRow("system, desktop light") << u"system"_s << true << 2u << false << true;
        QTest::newRow("system, no preference") << u"system"_s << true << 0u << false << true;
    }
    void themeChoice()
    {
        QFETCH(QString, choice);
        QFETCH(bool, storedDark);
        QFETCH(uint, desktop);
        QFETCH(bool, dark);
        QFETCH(bool, follows);
        m_portal.colorScheme = desktop;
        DesktopColorScheme scheme;
        DesktopColorScheme::setInstance(&scheme);
        SettingsStore::instance().setBool(u"dark_theme"_s, storedDark);

        ThemeController controller;
        controller.setChoice(choice);
        // Polled because under "system" the result depends on an answer that comes over the bus.
        QTRY_COMPARE(controller.isDark(), dark);
        QCOMPARE(controller.choice(), choice);
        QCOMPARE(controller.followsDesktop(), follows);
        // The "theme_mode" entry exists only while the desktop is followed. An explicit choice
        // leaves it absent and is kept in "dark_theme" alone.
        QCOMPARE(SettingsStore::instance().getString(u"theme_mode"_s).has_value(), follows);
        if (!follows)
            QCOMPARE(SettingsStore::instance().getBool(u"dark_theme"_s), std::optional<bool>(dark));

        // A controller made at the next start reads the same choice.
        ThemeController next;
        QCOMPARE(next.choice(), choice);
        QTRY_COMPARE(next.isDark(), dark);
        // The scheme is a local object, so the global pointer has to be cleared before it goes out
        // of scope.
        DesktopColorScheme::setInstance(nullptr);
    }

    void followingTracksTheDesktopUntilAnExplicitChoice()
    {
        m_portal.colorScheme = 2;
        DesktopColorScheme scheme;
        DesktopColorScheme::setInstance(&scheme);
        ThemeController controller;
        QSignalSpy changed(&controller, &ThemeController::themeModeChanged);
        controller.setChoice(u"system"_s);
        QTRY_VERIFY(!controller.isDark());
        m_portal.change(1);
        QTRY_VERIFY(controller.isDark());
        QCOMPARE(controller.getThemeMode(), ThemeController::ThemeMode::dark);
        // A lower bound only, so extra notifications while the choice is being applied do not fail
        // the test.
        QVERIFY(changed.count() >= 2);

        // An explicit light theme stops following.
        controller.changeTheme(ThemeController::ThemeType::light);
        QVERIFY(!controller.followsDesktop());
        // changeTheme() has to remove the stored entry too, or the next start would follow the
        // desktop again.
        QVERIFY(!SettingsStore::instance().getString(u"theme_mode"_s).has_value());
        m_portal.change(1);
        QTest::qWait(100);
        QVERIFY(!controller.isDark());
        DesktopColorScheme::setInstance(nullptr);
    }

    void cleanupTestCase()
    {
        QDBusConnection(kPortalConnection).unregisterService(kService);
        QDBusConnection::disconnectFromBus(kPortalConnection);
        SettingsStore::instance().close();
    }
};

// Written out instead of a QTEST main macro so that the private session is entered first: the bus
// has to be settled before anything connects to it.
int main(int argc, char **argv)
{
    tavren::test::enterPrivateSession(argc, argv);
    QCoreApplication app(argc, argv);
    TestThemeFollow test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_theme_follow.moc"
