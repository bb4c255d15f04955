// Every screen loads without a QML warning, in the theme and language given by the environment
// (TAVREN_TEST_LAN, TAVREN_TEST_DARK), and draws from the services it is given.
#include "screen/component/plan_card.h"
#include "screen/controller/theme_controller.h"
#include "screen/tab_controller.h"
#include "screen/toast_center.h"
#include "screen_harness.h"

#include "runtime/service_registry.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>

using namespace tavren;
using namespace tavren::test;
using namespace Qt::StringLiterals;

// Qt Test runs the private slots in the order they are declared, and they share one harness, so a
// test starts from the page and tab the one before it left. The tests that need the main screen
// therefore come before loginPageLoads, which replaces it.
class TestScreensQml : public QObject {
    Q_OBJECT
    ScreenHarness m_harness;
    bool m_dark = false;

    // Searches from the window's content item, so it reaches the current page and what lies over
    // it, such as the toast. The tests read a null result as "this item does not exist now".
    QQuickItem *find(const QString &name) const
    {
        return findItem(m_harness.rootWindow()->contentItem(), name);
    }

private slots:
    void initTestCase()
    {
        // Only the exact value "1" means dark; an unset variable reads as an empty string and
        // gives light.
        m_dark = qEnvironmentVariable("TAVREN_TEST_DARK") == u"1"_s;
        m_harness.start(qEnvironmentVariable("TAVREN_TEST_LAN", u"zh_CN"_s), m_dark, true);
    }

    void mainScreenShowsTheConnectTab()
    {
        QVERIFY(m_harness.waitForPage(u"mainScreen"_s));
        // The stored theme is applied again, and stays stored.
        auto &theme = ServiceRegistry::instance().find<ThemeController>();
        QTRY_COMPARE(theme.isDark(), m_dark);
        // A setting that was never stored counts as light here, matching the default of m_dark.
        QCOMPARE(SettingsStore::instance().getBool(u"dark_theme"_s).value_or(false), m_dark);
        QObject *state = m_harness.currentPage()->findChild<QObject *>(u"mainScreenState"_s);
        QVERIFY(state);
        QVERIFY(find(u"tab0"_s) && find(u"tab2"_s));
        QCOMPARE(state->property("selectedIndex").toInt(), 0);
        QVERIFY(ServiceRegistry::instance().isRegistered<TabController>());

        // The node button names the node in use.
        QQuickItem *nodeButton = find(u"nodeButton"_s);
        QVERIFY(nodeButton);
        QCOMPARE(nodeButton->property("text").toString(), m_harness.clash->nowProxyName());
        // With no node name the button falls back to a prompt. The text is compared without
        // waiting, so the binding has to update within this call.
        m_harness.clash->setNowProxyName(QString());
        // An unset language is not en_US, so it expects the Chinese prompt, in line with the zh_CN
        // default in initTestCase.
        const bool english = qEnvironmentVariable("TAVREN_TEST_LAN") == u"en_US"_s;
        QCOMPARE(nodeButton->property("text").toString(), english ? u"Choose a node"_s : u"选择节点"_s);
    }

    // The shop and user pages are made when their tab is first shown and let go when it is left;
    // the shop page stays while its dialog is open.
    void tabPagesMadeWhenShown()
    {
        QVERIFY(m_harness.waitForPage(u"mainScreen"_s));
        QObject *state = m_harness.currentPage()->findChild<QObject *>(u"mainScreenState"_s);
        QVERIFY(state);
        QCOMPARE(state->property("selectedIndex").toInt(), 0);
        QVERIFY(find(u"connectPage"_s));
        QVERIFY(!find(u"shopPage"_s));
        QVERIFY(!find(u"userPage"_s));

        QMetaObject::invokeMethod(state, "selectTab", Q_ARG(int, 1));
        // The left side guards the right one: find gives null until the page is made, and
        // isVisible must not be called on that.
        QTRY_VERIFY(find(u"shopPage"_s) && find(u"shopPage"_s)->isVisible());
        QVERIFY(!find(u"userPage"_s));
        QMetaObject::invokeMethod(state, "selectTab", Q_ARG(int, 2));
        QTRY_VERIFY(find(u"userPage"_s) && find(u"userPage"_s)->isVisible());
        QTRY_VERIFY(!find(u"shopPage"_s));
        QVERIFY(find(u"signOut"_s));

        // Fetches the instance that the QML engine itself holds. A PlanCards built here would be a
        // different object, and opening its dialog would not keep the page.
        auto *cards = rootEngine()->singletonInstance<PlanCards *>(qmlTypeId("Tavren", 1, 0, "PlanCards"));
        QVERIFY(cards);
        QMetaObject::invokeMethod(state, "selectTab", Q_ARG(int, 1));
        QTRY_VERIFY(find(u"shopPage"_s));
        cards->setDialogOpen(true);
        QMetaObject::invokeMethod(state, "selectTab", Q_ARG(int, 0));
        // The user page was left on the way to tab 1, so it has to be gone by now whatever the
        // dialog does.
        QTRY_VERIFY(!find(u"userPage"_s));
        QTRY_COMPARE(find(u"pages"_s)->property("currentIndex").toInt(), 0);
        // A check that something stays needs a real wait: a retrying check would succeed at once,
        // before a mistaken release had time to happen.
        QTest::qWait(100);
        QVERIFY(find(u"shopPage"_s));
        // The shop tab is no longer selected, so closing the dialog is by itself enough to release
        // the page.
        cards->setDialogOpen(false);
        QTRY_VERIFY(!find(u"shopPage"_s));
        QVERIFY(find(u"connectPage"_s)->isVisible());
    }

    void tabsFollowTheController()
    {
        QObject *state = m_harness.currentPage()->findChild<QObject *>(u"mainScreenState"_s);
        QVERIFY(state);
        QMetaObject::invokeMethod(state, "selectTab", Q_ARG(int, 1));
        // The selected index changes within the call, while the pages follow later, which is why
        // only the next comparison retries.
        QCOMPARE(state->property("selectedIndex").toInt(), 1);
        QQuickItem *pages = find(u"pages"_s);
        QTRY_COMPARE(pages->property("currentIndex").toInt(), 1);
        // Swiping back moves the highlight.
        pages->setProperty("currentIndex", 0);
        // Setting currentIndex stands in for the swipe and checks the link in the opposite
        // direction, from pages to state. It also leaves tab 0 selected.
        QTRY_COMPARE(state->property("selectedIndex").toInt(), 0);
    }

    void proxyPageDrawsGroupsAndTiles()
    {
        Navigator::instance().push(u"ProxyPage"_s);
        QVERIFY(m_harness.waitForPage(u"proxyPage"_s));
        QQuickItem *list = find(u"groupList"_s);
        QVERIFY(list);
        QTRY_VERIFY(list->property("count").toInt() > 2);

        // The list is hidden, not destroyed, so the pointer found above stays usable while the
        // page is open.
        m_harness.clash->setHasProxies(false);
        QTRY_VERIFY(!list->isVisible());
        m_harness.clash->setHasProxies(true);
        Navigator::instance().pop();
        QVERIFY(m_harness.waitForPage(u"mainScreen"_s));
    }

    void loginPageLoads()
    {
        Navigator::instance().replaceAll(u"LoginPage"_s);
        QVERIFY(m_harness.waitForPage(u"loginPage"_s));
        QVERIFY(find(u"loginForm"_s));
        QVERIFY(!find(u"offlineCard"_s)->isVisible());
    }

    void toastsComeOneAtATime()
    {
        ToastCenter::instance().show(u"one"_s);
        ToastCenter::instance().show(u"two"_s);
        // The second message waits behind the first instead of replacing it; dismissing "one"
        // below brings up "two".
        QCOMPARE(ToastCenter::instance().text(), u"one"_s);
        QQuickItem *toast = find(u"toast"_s);
        QVERIFY(toast);
        QTRY_VERIFY(toast->isVisible());
        ToastCenter::instance().dismiss();
        QCOMPARE(ToastCenter::instance().text(), u"two"_s);
        ToastCenter::instance().clear();
    }

    // Bold text is drawn from the regular face of the CJK font, emboldened: the bold face's
    // file is never mapped.
    void boldTextUsesTheRegularFace()
    {
        QFont::insertSubstitutions(u"nssc"_s, {u"Noto Sans CJK SC"_s});
        // Without the font another family would be matched, and the comparisons below would say
        // nothing about the CJK face.
        if (!QFontDatabase::families().contains(u"Noto Sans CJK SC"_s))
            QSKIP("no Noto Sans CJK SC on this system");
        QFont bold = QGuiApplication::font();
        bold.setBold(true);
        // QFontInfo describes the font that was matched, whereas QFont only repeats what was asked
        // for. A Regular style name together with bold() being true shows that the weight is
        // synthesized.
        const QFontInfo info(bold);
        QCOMPARE(info.family(), u"Noto Sans CJK SC"_s);
        QCOMPARE(info.styleName(), u"Regular"_s);
        QVERIFY(info.bold());
    }

    // Has to stay behind the other tests, so that warnings raised by their pages are in the list
    // too.
    void noQmlWarnings()
    {
        QTest::qWait(50); // let pending bindings of the last page settle
        QVERIFY2(qmlWarnings().isEmpty(), qPrintable(qmlWarnings().join(u'\n')));
    }

    void cleanupTestCase() { m_harness.stop(); }
};

QTEST_MAIN(TestScreensQml)
#include "test_screens_qml.moc"
