// The tray the user sees: its menu, icon and tool tip follow the core service and the screen
// shown, in the current language, and its items act on the service and the window.
#include "platform/system_proxy.h"
#include "platform/testing/fake_platform.h"
#include "runtime/service_registry.h"
#include "runtime/settings_store.h"
#include "screen/app_tray.h"
#include "screen/toast_center.h"
#include "shell/my_app.h"
#include "support/coro_test.h"
#include "support/scripted_clash_service.h"
#include "support/test_environment.h"
#include "translation/clash_translation.h"

#include <QStandardPaths>
#include <QtTest>

using namespace tavren;
using namespace tavren::test;
using namespace Qt::StringLiterals;

namespace {

// The operating system's proxy settings, as far as the service can tell.
class FakeSystemProxy : public SystemProxy {
public:
    // Counts the successful calls only; a call refused through failSet throws before it gets
    // counted. The counters run on through all tests, so a test compares them with the value it
    // read beforehand.
    int sets = 0;
    int clears = 0;
    // Has to be set back by the test that sets it, since the one fake serves the whole class.
    bool failSet = false;

    QCoro::Task<> setProxy(ProxyKind, QString, int) override
    {
        // The function is a coroutine, so the exception reaches whoever awaits the task instead of
        // leaving the call itself.
        if (failSet)
            throw SystemProxyError("no desktop to set a proxy on");
        ++sets;
        co_return;
    }
    QCoro::Task<> clearProxy() override
    {
        ++clears;
        co_return;
    }
};

// Keeps the menu's order, so comparing two results also compares the order of the items.
QStringList keys(const std::vector<TrayMenuItem> &items)
{
    QStringList found;
    for (const auto &item : items)
        found << item.key;
    return found;
}

// Returns a pointer into the given list, or null if the key is absent. It holds only as long as
// that list is not replaced, which can happen whenever the tray pushes a new menu, so use it at
// once and do not keep it across a wait.
const TrayMenuItem *item(const std::vector<TrayMenuItem> &items, const QString &key)
{
    for (const auto &candidate : items) {
        if (candidate.key == key)
            return &candidate;
    }
    return nullptr;
}

} // namespace

class TestAppTray : public QObject {
    Q_OBJECT
    FakeTray m_tray;
    FakeWindowManager m_window;
    FakeSystemProxy m_proxy;
    // Not owned here: the service is handed to the registry, and this pointer gives the tests the
    // scripted class behind it.
    ScriptedClashService *m_clash = nullptr;

    AppTray &tray() { return AppTray::instance(); }

    // Waits for the pushed state: the menu the fake tray holds equals the tray's own.
    bool settled()
    {
        // Polls with the event loop running and reads the wanted state afresh on each round, as
        // the service may still be changing it. Gives false if the two sides do not meet before
        // the time runs out.
        return QTest::qWaitFor([&] {
            const auto wanted = tray().menuItems();
            // Has to come before the loop: equal key lists mean equal lengths, which keeps
            // m_tray.menu[i] in range.
            if (keys(m_tray.menu) != keys(wanted))
                return false;
            for (size_t i = 0; i < wanted.size(); ++i) {
                if (m_tray.menu[i].checked != wanted[i].checked || m_tray.menu[i].label != wanted[i].label)
                    return false;
            }
            return m_tray.icon == tray().iconAsset() && m_tray.toolTipText == tray().toolTipText();
        });
    }

private slots:
    void initTestCase()
    {
        // Sends the standard paths to test locations, so that opening and clearing the settings
        // below does not touch the user's own. It must therefore stay ahead of them.
        QStandardPaths::setTestModeEnabled(true);
        environment().desktop = true;
        // The fakes are installed before the tray starts, so that it finds them in place.
        WindowManager::setInstance(&m_window);
        Tray::setInstance(&m_tray);
        SystemProxy::setInstance(&m_proxy);
        SettingsStore::instance().open();
        // Removes what an earlier run may have stored, such as a language.
        SettingsStore::instance().clear();
        setCurrentLocale(QLocale(u"zh_CN"_s));
        // The service is registered under its interface, ClashService, and cast back because
        // setGroups and other scripted calls belong to the concrete class.
        m_clash = static_cast<ScriptedClashService *>(
            ServiceRegistry::instance().put<ClashService>(std::make_unique<ScriptedClashService>()));
        m_clash->setGroups({{u"节点选择"_s, {{u"HK-01 香港"_s, 42}, {u"JP-02"_s, 80}}}});
        m_clash->setMode(u"rule"_s);
        // Awaited before the tray starts, so a node name is there for the tool tip; menu() looks
        // for that name later.
        awaitTask(m_clash->updateNowProxyName());
        awaitTask(tray().start());
        QVERIFY(tray().started());
    }

    void menu_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("proxyOn");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QStringList>("checked");
        QTest::addColumn<QString>("icon");

        // The lists are in menu order. Signed out, the items that act on the service are left out
        // entirely and not merely disabled.
        const QStringList signedOut{u"show"_s, u"exit"_s};
        const QStringList signedIn{u"show"_s, u"system_proxy"_s, u"mode_rule"_s, u"mode_global"_s, u"exit"_s};
        QTest::newRow("login page") << false << false << u"rule"_s << signedOut << QStringList{}
                                    << AppTray::kIconOff;
        // The icon depends on both conditions: a proxy flag that is on does not give the "on" icon
        // while nobody is signed in.
        QTest::newRow("login page, proxy flag left on") << false << true << u"rule"_s << signedOut << QStringList{}
                                                        << AppTray::kIconOff;
        QTest::newRow("rule, proxy off") << true << false << u"rule"_s << signedIn << QStringList{u"mode_rule"_s}
                                         << AppTray::kIconOff;
        QTest::newRow("global, proxy on") << true << true << u"global"_s << signedIn
                                          << QStringList{u"system_proxy"_s, u"mode_global"_s} << AppTray::kIconOn;
        QTest::newRow("rule, proxy on") << true << true << u"rule"_s << signedIn
                                        << QStringList{u"system_proxy"_s, u"mode_rule"_s} << AppTray::kIconOn;
    }
    void menu()
    {
        QFETCH(bool, signedIn);
        QFETCH(bool, proxyOn);
        QFETCH(QString, mode);
        QFETCH(QStringList, keys);
        QFETCH(QStringList, checked);
        QFETCH(QString, icon);

        tray().setSignedIn(signedIn);
        m_clash->setMode(mode);
        m_clash->setProxyEnabled(proxyOn);
        // The switch is not finished when setProxyEnabled returns, so the test waits for the
        // service to report the new state before it looks at the tray.
        QTRY_COMPARE(m_clash->systemProxyEnabled(), proxyOn);
        QVERIFY(settled());

        // The local variable fetched as "keys" hides the function of that name, hence the leading
        // "::".
        QCOMPARE(::keys(m_tray.menu), keys);
        QStringList marked;
        for (const auto &entry : m_tray.menu) {
            if (entry.checked)
                marked << entry.key;
        }
        QCOMPARE(marked, checked);
        QCOMPARE(m_tray.icon, icon);
        QCOMPARE(item(m_tray.menu, u"show"_s)->label, u"显示窗口"_s);
        QCOMPARE(item(m_tray.menu, u"exit"_s)->label, u"退出"_s);
        // The items below exist only in the signed-in menu; for other rows item() would return
        // null here.
        if (signedIn) {
            QCOMPARE(item(m_tray.menu, u"system_proxy"_s)->toggle, TrayMenuItem::Toggle::Check);
            QCOMPARE(item(m_tray.menu, u"system_proxy"_s)->label, u"系统代理"_s);
            QCOMPARE(item(m_tray.menu, u"mode_rule"_s)->toggle, TrayMenuItem::Toggle::Radio);
            QCOMPARE(item(m_tray.menu, u"mode_rule"_s)->label, u"规则模式"_s);
            QCOMPARE(item(m_tray.menu, u"mode_global"_s)->label, u"全局模式"_s);
            // The tool tip names the node in use.
            QVERIFY2(m_tray.toolTipText.contains(m_clash->nowProxyName()), qPrintable(m_tray.toolTipText));
        }
        QCOMPARE(m_tray.toolTipTitle, u"Tavren Pro"_s);
        // Turns the proxy off and waits for it, so that the next row or test does not start with a
        // switch still under way.
        m_clash->setProxyEnabled(false);
        QTRY_VERIFY(!m_clash->systemProxyEnabled());
    }

    void toolTipFollowsTheNode()
    {
        tray().setSignedIn(true);
        m_clash->setNowProxyName(u"JP-02"_s);
        QVERIFY(settled());
        QVERIFY2(m_tray.toolTipText.contains(u"JP-02"_s), qPrintable(m_tray.toolTipText));
        // An empty node name must give a text saying that no node is selected, not a blank in the
        // tool tip.
        m_clash->setNowProxyName(QString());
        QVERIFY(settled());
        QVERIFY2(m_tray.toolTipText.contains(u"未选择节点"_s), qPrintable(m_tray.toolTipText));
    }

    void systemProxyItemSwitchesTheProxy()
    {
        tray().setSignedIn(true);
        QVERIFY(settled());
        const int setsBefore = m_proxy.sets;
        m_tray.emitMenuItemClick(u"system_proxy"_s);
        QTRY_VERIFY(m_clash->systemProxyEnabled());
        // Asks only for an increase, so the test does not depend on how many calls one switch
        // makes.
        QVERIFY(m_proxy.sets > setsBefore);
        QVERIFY(settled());
        QVERIFY(item(m_tray.menu, u"system_proxy"_s)->checked);
        QCOMPARE(m_tray.icon, AppTray::kIconOn);

        const int clearsBefore = m_proxy.clears;
        // The same item switches off what the first click switched on.
        m_tray.emitMenuItemClick(u"system_proxy"_s);
        QTRY_VERIFY(!m_clash->systemProxyEnabled());
        QVERIFY(m_proxy.clears > clearsBefore);
        QVERIFY(settled());
        QVERIFY(!item(m_tray.menu, u"system_proxy"_s)->checked);
        QCOMPARE(m_tray.icon, AppTray::kIconOff);
    }

    void failedSwitchSaysSo()
    {
        tray().setSignedIn(true);
        // Emptied first, so that an older toast cannot satisfy the check below.
        ToastCenter::instance().clear();
        m_proxy.failSet = true;
        m_tray.emitMenuItemClick(u"system_proxy"_s);
        // Only the beginning is compared, which leaves room for a reason after it.
        QTRY_VERIFY(ToastCenter::instance().text().startsWith(u"开启系统代理失败"_s));
        QVERIFY(!m_clash->systemProxyEnabled());
        m_proxy.failSet = false;
        ToastCenter::instance().clear();
    }

    void modeItems_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("mode");
        QTest::newRow("global") << u"mode_global"_s << u"global"_s;
        QTest::newRow("rule") << u"mode_rule"_s << u"rule"_s;
        // Taken in order, the rows go from global to rule and back, so the last two each start
        // from the other mode.
        QTest::newRow("global again") << u"mode_global"_s << u"global"_s;
    }
    void modeItems()
    {
        QFETCH(QString, key);
        QFETCH(QString, mode);
        tray().setSignedIn(true);
        m_tray.emitMenuItemClick(key);
        QTRY_COMPARE(m_clash->mode(), mode);
        QVERIFY(settled());
        QVERIFY(item(m_tray.menu, key)->checked);
    }

    void signedOutIgnoresTheServiceItems()
    {
        tray().setSignedIn(false);
        // Starts from rule, so that a click on mode_global taking effect would be seen.
        m_clash->setMode(u"rule"_s);
        m_tray.emitMenuItemClick(u"mode_global"_s);
        m_tray.emitMenuItemClick(u"system_proxy"_s);
        // Nothing is supposed to happen, so there is no change to wait for; the pause gives a
        // wrongly started action time to show.
        QTest::qWait(50);
        QCOMPARE(m_clash->mode(), u"rule"_s);
        QVERIFY(!m_clash->systemProxyEnabled());
    }

    void showItemShowsTheWindow()
    {
        // Hidden first, so that the check can pass only through the click.
        m_window.visible = false;
        m_tray.emitMenuItemClick(u"show"_s);
        QTRY_VERIFY(m_window.visible);
    }

    void menuFollowsTheLanguage()
    {
        tray().setSignedIn(true);
        MyApp::instance().setLanguage(u"en_US"_s);
        // Checked without waiting: the choice has to be stored by the time setLanguage returns,
        // while the menu's labels may follow later.
        QCOMPARE(SettingsStore::instance().getString(u"lan"_s), std::optional<QString>(u"en_US"_s));
        QVERIFY(settled());
        QCOMPARE(item(m_tray.menu, u"show"_s)->label, u"Show window"_s);
        QCOMPARE(item(m_tray.menu, u"system_proxy"_s)->label, u"System proxy"_s);
        QCOMPARE(item(m_tray.menu, u"mode_rule"_s)->label, u"Rule mode"_s);
        QCOMPARE(item(m_tray.menu, u"mode_global"_s)->label, u"Global mode"_s);
        QCOMPARE(item(m_tray.menu, u"exit"_s)->label, u"Exit"_s);
        // Puts back the language that the other tests expect in their labels.
        MyApp::instance().setLanguage(u"zh_CN"_s);
        QVERIFY(settled());
        QCOMPARE(item(m_tray.menu, u"show"_s)->label, u"显示窗口"_s);
    }

    void cleanupTestCase()
    {
        // After this m_clash must be treated as dangling. The system proxy instance is then
        // cleared because m_proxy is a member of this object and goes away with it.
        ServiceRegistry::instance().reset();
        SystemProxy::setInstance(nullptr);
    }
};

QTEST_GUILESS_MAIN(TestAppTray)
#include "test_app_tray.moc"
