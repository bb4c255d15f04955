// Takes pictures of every screen in the light and the dark theme: screen_shots OUTPUT_DIR.
// Run under a real display (scripts/screenshots.sh uses Xvfb); the core service is the scripted
// stand-in and the version document a loopback server.
#include "constant/constant.h"
#include "runtime/service_registry.h"
#include "screen/controller/theme_controller.h"
#include "screen/page/proxy/proxy_page.h"
#include "screen/page/user/login_page.h"
#include "screen/tab_controller.h"
#include "screen_harness.h"
#include "support/test_http_server.h"

#include <QApplication>
#include <QDir>
#include <QImage>

using namespace tavren;
using namespace tavren::test;
using namespace Qt::StringLiterals;

namespace {
QString g_out;
ScreenHarness *g_harness = nullptr;

void settle(int ms = 700)
{
    QTest::qWait(ms);
}

void shoot(const QString &name)
{
    settle();
    const bool dark = ServiceRegistry::instance().find<ThemeController>().isDark();
    const QString path = g_out + u'/' + name + (dark ? u"_dark.png"_s : u"_light.png"_s);
    g_harness->rootWindow()->grabWindow().save(path);
    fprintf(stdout, "%s\n", qPrintable(path));
}

QQuickItem *item(const QString &name)
{
    return findItem(g_harness->rootWindow()->contentItem(), name);
}

// Tab until the item named `name` has the focus, so its ring shows as a keyboard user sees it.
void tabTo(const QString &name)
{
    QQuickWindow *window = g_harness->rootWindow();
    for (int i = 0; i < 40; ++i) {
        // The control itself or the field around its text input.
        for (QQuickItem *focused = window->activeFocusItem(); focused; focused = focused->parentItem()) {
            if (focused->objectName() == name)
                return;
            if (focused->objectName() == u"loginForm"_s)
                break;
        }
        QTest::keyClick(window, Qt::Key_Tab);
    }
}

void resize(int w, int h)
{
    g_harness->rootWindow()->resize(w, h);
    g_harness->rootWindow()->setMinimumSize(QSize(w, h));
}

void pictures(TestHttpServer &versions, bool dark)
{
    auto &theme = ServiceRegistry::instance().find<ThemeController>();
    theme.changeTheme(dark ? ThemeController::ThemeType::dark : ThemeController::ThemeType::light);
    SettingsStore::instance().setBool(u"dark_theme"_s, dark);
    auto &clash = *g_harness->clash;

    auto versionTable = [&](const char *newest) {
        nlohmann::ordered_json table;
        table[Constant::platformName().toStdString()] = {{newest, "http://127.0.0.1:17822/download/x"}};
        versions.route(u"/api/pro_version_info"_s, Reply::json(200, table));
        Constant::setBases({u"http://127.0.0.1:1"_s}, {versions.baseUrl(), versions.baseUrl(), versions.baseUrl()});
    };
    versionTable("0.0.1");

    // Main screen, each tab; the connect page with the proxy off and on.
    resize(800, 500);
    Navigator::instance().replaceAll(u"MainScreen"_s);
    g_harness->waitForPage(u"mainScreen"_s);
    clash.setProxyEnabled(false);
    // A minute of traffic behind the live speed, and a delay beside the node.
    if (QQuickItem *graph = item(u"speedGraph"_s)) {
        for (int i = 0; i < 60; ++i)
            QMetaObject::invokeMethod(graph, "addSample", Q_ARG(double, 20000.0 + 15000.0 * ((i * 7) % 5)),
                                      Q_ARG(double, 300000.0 + 250000.0 * ((i * 3) % 7) + (i > 40 ? 2e6 : 0.0)));
    }
    clash.setTraffic(1229, 3565158);
    clash.startTrafficMonitoring();
    clash.setDelay(clash.nowProxyName(), 42);
    settle(1200); // a traffic sample
    shoot(u"main_connect_off"_s);
    clash.setTrafficSampling(false);
    clash.setProxyEnabled(true);
    clash.setMode(u"global"_s);
    shoot(u"main_connect_on"_s);
    tabTo(u"powerButton"_s);
    shoot(u"main_focus_power"_s);
    clash.setMode(u"rule"_s);
    auto *tabs = &ServiceRegistry::instance().find<TabController>();
    tabs->animateTo(1);
    shoot(u"main_shop"_s);
    tabs->animateTo(2);
    shoot(u"main_user"_s);
    // Tall enough for the appearance and language box and sign-out below the tiles.
    resize(800, 720);
    shoot(u"main_user_settings"_s);
    resize(800, 500);
    tabs->animateTo(0);

    // Proxy page with a delay of every colour, then with no nodes.
    Navigator::instance().push(u"ProxyPage"_s);
    g_harness->waitForPage(u"proxyPage"_s);
    shoot(u"proxy_page"_s);
    // The keyboard among the tiles: Ctrl+F, then Down into the tiles.
    QTest::keyClick(g_harness->rootWindow(), Qt::Key_F, Qt::ControlModifier);
    shoot(u"proxy_focus_search"_s);
    QTest::keyClick(g_harness->rootWindow(), Qt::Key_Down);
    QTest::keyClick(g_harness->rootWindow(), Qt::Key_Right);
    shoot(u"proxy_focus_tile"_s);
    // Searched, then a search without match, then a test running, then a mode without groups.
    item(u"nodeSearch"_s)->setProperty("text", u"ｈｋ-0"_s);
    shoot(u"proxy_page_search"_s);
    item(u"nodeSearch"_s)->setProperty("text", u"zz"_s);
    shoot(u"proxy_page_no_match"_s);
    item(u"nodeSearch"_s)->setProperty("text", QString());
    clash.setDelayAnswer(std::nullopt);
    if (auto *state = g_harness->currentPage()->findChild<ProxyPageState *>()) {
        QStringList names;
        for (int i = 1; i <= 10; ++i)
            names << u"HK-%1 香港 Premium 节点"_s.arg(i, 2, 10, QLatin1Char('0'));
        state->testGroup(&clash, u"节点选择"_s, names);
    }
    QMetaObject::invokeMethod(g_harness->currentPage(), "focusPlace", Q_ARG(QVariant, 0), Q_ARG(QVariant, 2));
    QTest::keyClick(g_harness->rootWindow(), Qt::Key_Menu);
    shoot(u"proxy_page_testing_menu"_s);
    QTest::keyClick(g_harness->rootWindow(), Qt::Key_Escape);
    clash.setMode(u"global"_s);
    shoot(u"proxy_page_no_groups"_s);
    clash.setMode(u"rule"_s);
    clash.setHasProxies(false);
    shoot(u"proxy_page_empty"_s);
    clash.setHasProxies(true);
    Navigator::instance().pop();

    // Login page: sign-in, sign-up step two, offline card, and the update dialog.
    resize(400, 600);
    Navigator::instance().replaceAll(u"LoginPage"_s);
    g_harness->waitForPage(u"loginPage"_s);
    shoot(u"login_sign_in"_s);
    tabTo(u"primaryButton"_s);
    shoot(u"login_focus_button"_s);
    tabTo(u"emailField"_s);
    shoot(u"login_focus_field"_s);
    item(u"loginForm"_s)->setProperty("mode", u"signupExtra"_s);
    shoot(u"login_sign_up_step_two"_s);
    item(u"loginForm"_s)->setProperty("mode", u"signin"_s);
    if (auto *state = g_harness->currentPage()->findChild<LoginPageState *>())
        state->setOfflineOption(true);
    shoot(u"login_offline_card"_s);

    versionTable("9.9.9");
    Navigator::instance().replaceAll(u"LoginPage"_s);
    g_harness->waitForPage(u"loginPage"_s);
    shoot(u"login_update_dialog"_s);
    versionTable("0.0.1");
}
} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    g_out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    QDir().mkpath(g_out);
    ScreenHarness harness;
    g_harness = &harness;
    // TAVREN_TEST_LAN=en_US for the English screens.
    harness.start(qEnvironmentVariable("TAVREN_TEST_LAN", u"zh_CN"_s), false, true, 10);
    harness.rootWindow()->show();
    // Keys (for the focus rings) go to the active window's focused item.
    harness.rootWindow()->requestActivate();
    (void)QTest::qWaitForWindowActive(harness.rootWindow(), 2000);
    TestHttpServer versions;
    pictures(versions, false);
    pictures(versions, true);
    harness.stop();
    return 0;
}
