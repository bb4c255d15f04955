// The connect and proxy pages' rules, the main screen's window and tray behaviour, and the toast
// queue, without drawing.
#include "support/test_environment.h"
#include "platform/desktop.h"
#include "platform/testing/fake_platform.h"
#include "runtime/service_registry.h"
#include "runtime/settings_store.h"
#include "screen/app_services.h"
#include "screen/controller/theme_controller.h"
#include "screen/main_screen.h"
#include "screen/page/connect/connect_page.h"
#include "screen/page/proxy/proxy_page.h"
#include "screen/tab_controller.h"
#include "screen/toast_center.h"
#include "screen/update_check.h"
#include "screen/window_behaviour.h"
#include "support/coro_test.h"
#include "support/scripted_clash_service.h"
#include "support/test_http_server.h"
#include "constant/constant.h"
#include "translation/clash_translation.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace tavren;
using namespace tavren::test;
using Json = nlohmann::ordered_json;

namespace {
// A tray whose desktop shows none.
class TraylessFake : public FakeTray {
public:
    bool isAvailable() const override { return false; }
};
} // namespace

class TestScreenLogic : public QObject {
    Q_OBJECT
    FakeWindowManager m_window;
    FakeTray m_tray;
    QList<int> m_exits;

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        SettingsStore::instance().open();
        SettingsStore::instance().clear();
        WindowManager::setInstance(&m_window);
        Tray::setInstance(&m_tray);
        setCurrentLocale(QLocale(u"zh_CN"_s));
    }
    void init()
    {
        m_window.calls.clear();
        m_tray.calls.clear();
        m_exits.clear();
        ToastCenter::instance().clear();
        ServiceRegistry::instance().put(std::make_unique<ThemeController>());
        // Each case's own; the reset after it takes it along with the rest.
        environment().desktop = true;
        environment().exit = [this](int code) { m_exits.append(code); };
    }
    void cleanup()
    {
        ServiceRegistry::instance().reset();
        Tray::setInstance(&m_tray);
    }

    // Connect page.
    void modeSwitch_data()
    {
        QTest::addColumn<QVariant>("entity");
        QTest::addColumn<bool>("on");
        QTest::addColumn<QString>("label");
        QTest::newRow("no record") << QVariant() << false << u"规则模式"_s;
        QTest::newRow("no mode") << QVariant(QVariantMap{{u"mixed-port"_s, 7896}}) << false << u"规则模式"_s;
        QTest::newRow("rule") << QVariant(QVariantMap{{u"mode"_s, u"rule"_s}}) << false << u"规则模式"_s;
        QTest::newRow("direct") << QVariant(QVariantMap{{u"mode"_s, u"direct"_s}}) << false << u"规则模式"_s;
        QTest::newRow("Global") << QVariant(QVariantMap{{u"mode"_s, u"Global"_s}}) << false << u"规则模式"_s;
        QTest::newRow("global") << QVariant(QVariantMap{{u"mode"_s, u"global"_s}}) << true << u"全局模式"_s;
    }
    void modeSwitch()
    {
        QFETCH(QVariant, entity);
        QFETCH(bool, on);
        QCOMPARE(ConnectPageState::isGlobal(entity), on);
        QTEST(ConnectPageState::modeLabel(ConnectPageState::isGlobal(entity)), "label");
    }

    void modeChangeAsksTheCoreThenTheNode()
    {
        ScriptedClashService clash;
        clash.setMode(u"direct"_s);
        clash.setGroups({{u"G"_s, {{u"HK-01"_s, ProxyNodeModel::kNotTested}}},
                         {u"GLOBAL"_s, {{u"DIRECT"_s, ProxyNodeModel::kNotTested}}}});
        ConnectPageState page;
        // After the core's answer the node in use is read again, from the new mode's groups.
        page.changeMode(&clash, true);
        QCOMPARE(clash.mode(), u"global"_s);
        QTRY_COMPARE(clash.nowProxyName(), u"DIRECT"_s);
        page.changeMode(&clash, false);
        QTRY_COMPARE(clash.nowProxyName(), u"HK-01"_s);
        QCOMPARE(ScriptedCore::calls(), (QStringList{u"change_config_field:{\"mode\":\"global\"}"_s,
                                                     u"change_config_field:{\"mode\":\"rule\"}"_s}));
        QCOMPARE(clash.mode(), u"rule"_s);
    }

    void nodeLabel()
    {
        QCOMPARE(ConnectPageState::nodeLabel(QString()), u"选择节点"_s);
        QCOMPARE(ConnectPageState::nodeLabel(u"HK-01"_s), u"HK-01"_s);
    }

    void updateDialog_data()
    {
        QTest::addColumn<QString>("newest");
        QTest::addColumn<bool>("shown");
        QTest::newRow("same version") << u"1.0.0"_s << false;
        QTest::newRow("older") << u"0.9.0"_s << false;
        QTest::newRow("newer") << u"9.9.9"_s << true;
    }
    void updateDialog()
    {
        QFETCH(QString, newest);
        QFETCH(bool, shown);
        TestHttpServer versions;
        Json table = Json::object();
        table[Constant::platformName().toStdString()] = {
            {newest.toStdString(), "https://download.example/tavren-" + newest.toStdString()}};
        versions.route(u"/api/pro_version_info"_s, Reply::json(200, table));
        Constant::setBases({u"http://127.0.0.1:1"_s}, {versions.baseUrl(), versions.baseUrl(), versions.baseUrl()});
        environment().ownVersion = u"1.0.0"_s;
        UpdateCheck check;
        awaitTask(check._checkUpdate());
        QCOMPARE(check.dialogShown(), shown);
        QCOMPARE(check.buttons(), (QStringList{u"下次再说"_s, u"立即更新"_s}));
        Constant::setBases({}, {});
        environment().ownVersion = std::nullopt;
    }

    // Proxy page.
    void delayTextAndColour_data()
    {
        QTest::addColumn<QVariant>("delay");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("colour");
        QTest::newRow("absent") << QVariant() << QString() << u"#9E9E9E"_s;
        QTest::newRow("0") << QVariant(0) << QString() << u"#9E9E9E"_s;
        QTest::newRow("never tested this run") << QVariant(-2) << QString() << u"#9E9E9E"_s;
        QTest::newRow("-1") << QVariant(-1) << u"-1ms"_s << u"#F44336"_s;
        QTest::newRow("1") << QVariant(1) << u"1ms"_s << u"#4CAF50"_s;
        QTest::newRow("100") << QVariant(100) << u"100ms"_s << u"#4CAF50"_s;
        QTest::newRow("101") << QVariant(101) << u"101ms"_s << u"#81D4FA"_s;
        QTest::newRow("500") << QVariant(500) << u"500ms"_s << u"#81D4FA"_s;
        QTest::newRow("501") << QVariant(501) << u"501ms"_s << u"#2196F3"_s;
        QTest::newRow("1000") << QVariant(1000) << u"1000ms"_s << u"#2196F3"_s;
        QTest::newRow("1001") << QVariant(1001) << u"1001ms"_s << u"#FF9800"_s;
    }
    void delayTextAndColour()
    {
        QFETCH(QVariant, delay);
        QTEST(ProxyPageState::delayText(delay), "text");
        QTEST(ProxyPageState::delayColor(delay), "colour");
    }

    void chooseNodeToasts_data()
    {
        QTest::addColumn<bool>("refuse");
        QTest::addColumn<QString>("toast");
        QTest::newRow("accepted") << false << u"HK-02 设置成功"_s;
        QTest::newRow("refused") << true << u"switch to name failed."_s;
    }
    void chooseNodeToasts()
    {
        QFETCH(bool, refuse);
        ScriptedClashService clash;
        clash.setGroups({{u"G"_s, {{u"HK-01"_s, ProxyNodeModel::kNotTested}, {u"HK-02"_s, ProxyNodeModel::kNotTested}}}});
        clash.setRefuseChange(refuse);
        ProxyPageState page;
        page.chooseNode(&clash, u"G"_s, u"HK-02"_s);
        QTEST(ToastCenter::instance().text(), "toast");
        QCOMPARE(ScriptedCore::calls(), QStringList{u"change_proxy:G,HK-02"_s});
        // The node button follows on the next turn.
        QTRY_COMPARE(clash.nowProxyName(), refuse ? u"HK-01"_s : u"HK-02"_s);
        QCOMPARE(clash.nowOf(u"G"_s), refuse ? u"HK-01"_s : u"HK-02"_s);
    }

    void rowsWrapTilesAndFollowDelays()
    {
        ScriptedClashService clash;
        std::vector<ScriptedClashService::Node> nodes;
        for (int i = 0; i < 7; ++i)
            nodes.push_back({u"N%1"_s.arg(i), ProxyNodeModel::kNotTested});
        clash.setGroups({{u"A"_s, nodes}, {u"Empty"_s, {}}});
        ProxyRowsModel rows;
        QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::QtTest);
        rows.setGroups(clash.groups());
        rows.setColumns(3);
        // header A, 3 + 3 + 1 tiles, header Empty (an empty grid)
        QCOMPARE(rows.rowCount(), 5);
        QCOMPARE(rows.data(rows.index(0), ProxyRowsModel::KindRole).toString(), u"header"_s);
        QCOMPARE(rows.data(rows.index(3), ProxyRowsModel::TilesRole).toList().size(), 1);
        QCOMPARE(rows.data(rows.index(4), ProxyRowsModel::GroupNameRole).toString(), u"Empty"_s);

        QSignalSpy changed(&rows, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(&rows, &QAbstractItemModel::modelReset);
        clash.setDelay(u"N4"_s, 120);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.constFirst().at(0).value<QModelIndex>().row(), 2);
        QCOMPARE(reset.size(), 0);
        const QVariantMap tile = rows.data(rows.index(2), ProxyRowsModel::TilesRole).toList().at(1).toMap();
        QCOMPARE(tile.value(u"name"_s).toString(), u"N4"_s);
        QCOMPARE(tile.value(u"delay"_s).toInt(), 120);

        // Closing a group hides its tiles; a new "now" opens every group again.
        rows.toggle(0);
        QCOMPARE(rows.rowCount(), 2);
        QVERIFY(clash.changeProxy(u"A"_s, u"N1"_s));
        QTRY_COMPARE(rows.rowCount(), 5);
        QCOMPARE(rows.nodeNames(0).size(), 7);
    }

    // Main screen.
    void closeHidesOrMinimises()
    {
        MainScreenState screen;
        screen.componentComplete();
        m_window.calls.clear();
        m_window.preventClose = true;
        m_window.pressCloseButton();
        QTRY_COMPARE(m_window.calls, QStringList{u"hide"_s});

        TraylessFake trayless;
        Tray::setInstance(&trayless);
        m_window.calls.clear();
        screen.onWindowClose();
        QTRY_COMPARE(m_window.calls, QStringList{u"hide"_s}); // the fake minimises by hiding
    }

    void trayClicks_data()
    {
        QTest::addColumn<bool>("control");
        QTest::addColumn<QStringList>("windowCalls");
        QTest::addColumn<QStringList>("trayCalls");
        QTest::newRow("plain click shows") << false << QStringList{u"show"_s} << QStringList{};
        QTest::newRow("ctrl click opens the menu") << true << QStringList{} << QStringList{u"popUpContextMenu"_s};
    }
    void trayClicks()
    {
        QFETCH(bool, control);
        environment().controlHeld = [control] { return control; };
        MainScreenState screen;
        screen.componentComplete();
        m_window.calls.clear();
        m_tray.calls.clear();
        m_tray.emitIconMouseDown();
        m_tray.emitIconRightMouseDown(); // nothing on the main screen
        QTest::qWait(0);
        QTEST(m_window.calls, "windowCalls");
        QTEST(m_tray.calls, "trayCalls");
    }

    void exitClosesTheDaemonThenEnds()
    {
        QStringList order;
        environment().closeDaemon = [&order]() -> QCoro::Task<> {
            order.append(u"closeClashDaemon"_s);
            co_return;
        };
        MainScreenState screen;
        screen.componentComplete();
        m_window.calls.clear();
        m_tray.emitMenuItemClick(u"other"_s);
        m_tray.emitMenuItemClick(u"exit"_s);
        QTRY_COMPARE(m_exits, QList<int>{0});
        QCOMPARE(m_window.calls.constFirst(), u"close"_s);
        QCOMPARE(order, QStringList{u"closeClashDaemon"_s});
    }

    void failedDaemonCloseKeepsRunning()
    {
        environment().closeDaemon = []() -> QCoro::Task<> {
            throw std::runtime_error("lock");
            co_return;
        };
        MainScreenState screen;
        screen.componentComplete();
        m_tray.emitMenuItemClick(u"exit"_s);
        QTest::qWait(20);
        QVERIFY(m_exits.isEmpty());
    }

    void everyMainScreenSharesTheRegisteredTabController()
    {
        auto first = std::make_unique<MainScreenState>();
        first->componentComplete();
        TabController *controller = first->tabController();
        QCOMPARE(&ServiceRegistry::instance().find<TabController>(), controller);
        QCOMPARE(AppServices::instance().tabController(), controller);
        first->selectTab(1);
        first.reset();
        // After a sign-out and a new sign-in the registry's controller moves the new screen.
        MainScreenState second;
        second.componentComplete();
        QCOMPARE(second.tabController(), controller);
        QCOMPARE(second.selectedIndex(), 0);
        controller->animateTo(1);
        QCOMPARE(second.selectedIndex(), 1);
    }

    void storedThemeIsAppliedAgain()
    {
        SettingsStore::instance().setBool(u"dark_theme"_s, true);
        MainScreenState screen;
        screen.componentComplete();
        auto &theme = ServiceRegistry::instance().find<ThemeController>();
        QTRY_COMPARE(theme.getThemeMode(), ThemeController::ThemeMode::dark);
        QCOMPARE(SettingsStore::instance().getBool(u"dark_theme"_s), std::optional<bool>(true));
        SettingsStore::instance().setBool(u"dark_theme"_s, false);
    }

    void modeLine()
    {
        QCOMPARE(MainScreenState::modeOf(QVariant()), u"Direct"_s);
        QCOMPARE(MainScreenState::modeOf(QVariantMap{{u"mode"_s, u"global"_s}}), u"global"_s);
    }

    void toastQueue()
    {
        auto &toasts = ToastCenter::instance();
        QSignalSpy changed(&toasts, &ToastCenter::textChanged);
        toasts.showFor(u"a"_s, 50);
        toasts.show(u"b"_s);
        QCOMPARE(toasts.text(), u"a"_s);
        QCOMPARE(toasts.pending(), 1);
        QTRY_COMPARE(toasts.text(), u"b"_s);
        toasts.dismiss();
        QCOMPARE(toasts.text(), QString());
        QVERIFY(!toasts.shown());
    }
};

QTEST_MAIN(TestScreenLogic)
#include "test_screen_logic.moc"
