// Pictures of the shop and the user page (with and without a plan, loading, failed) and of their
// dialogs, the login form's checks and the power button while busy, in the theme and language
// given: account_shots OUTPUT_DIR light|dark [zh_CN|en_US]. Run under Xvfb; not a test.
#include "platform/data_protection.h"
#include "runtime/service_registry.h"
#include "screen/component/plan_card.h"
#include "screen/controller/theme_controller.h"
#include "service/panel/panel_service.h"
#include "service/panel/user_service.h"
#include "service/subscription_cache_service.h"
#include "../screen/screen_harness.h"

#include <QApplication>
#include <QDateTime>
#include <QQmlEngine>

using namespace tavren;
using namespace tavren::test;
using namespace Qt::StringLiterals;

namespace {

// Drives the real root window through a fixed run of states and saves a picture of each. main
// fills these globals first, because item searches the window of g_harness and shoot builds its
// file names from the other three. The order of steps matters: the loading and failed pictures
// need an empty plan list, and later states replace the subscription set before them.
ScreenHarness *g_harness = nullptr;
QString g_out;
QString g_theme;
QString g_lan;

// Searches the visual tree depth first, so with duplicate names the first match wins. The result
// is null when nothing bears the name, so the page holding the item has to be up before the call.
QQuickItem *item(const QString &name)
{
    return findItem(g_harness->rootWindow()->contentItem(), name);
}

// With theme dark and language en_US, the name "shop" gives OUTPUT_DIR/shop_dark_en_US.png.
void shoot(const QString &name)
{
    // The wait keeps the event loop running, so bindings, animations and dialogs set off by the
    // caller can settle before the grab.
    QTest::qWait(700);
    const QString path = g_out + u'/' + name + u'_' + g_theme + u'_' + g_lan + u".png"_s;
    g_harness->rootWindow()->grabWindow().save(path);
    std::fprintf(stdout, "%s\n", qPrintable(path));
}

// A price of nullopt leaves that way of paying unset, so the cards can be drawn with one price or
// with both.
Plan plan(qint64 id, const char *name, std::optional<qint64> month, std::optional<qint64> onetime, const char *content)
{
    Plan p;
    p.id = id;
    p.name = QString::fromUtf8(name);
    p.month_price = month;
    p.onetime_price = onetime;
    p.content = QString::fromUtf8(content);
    return p;
}

} // namespace

int main(int argc, char *argv[])
{
    // Qt removes the options it knows from argc and argv here, so the count and positions read
    // below are those of the program's own arguments.
    QApplication app(argc, argv);
    if (argc < 3)
        return 2;
    g_out = QString::fromLocal8Bit(argv[1]);
    g_theme = QString::fromLocal8Bit(argv[2]);
    g_lan = argc > 3 ? QString::fromLocal8Bit(argv[3]) : u"zh_CN"_s;
    ScreenHarness harness;
    g_harness = &harness;
    // Any theme word other than "dark" draws light, yet the word still goes into the file names as
    // typed.
    harness.start(g_lan, g_theme == u"dark"_s, true);
    harness.rootWindow()->show();

    SubscriptionCacheService cache(SettingsStore::instance());
    DataProtection protection;
    // Registered before the panel service, which is built on this object.
    auto *users = ServiceRegistry::instance().put(
        std::make_unique<UserService>(cache, SettingsStore::instance(), protection));
    auto *panel = ServiceRegistry::instance().put(std::make_unique<PanelService>(*users));
    harness.rootWindow()->resize(800, 500);
    Navigator::instance().replaceAll(u"MainScreen"_s);
    harness.waitForPage(u"mainScreen"_s);
    QObject *early = harness.currentPage()->findChild<QObject *>(u"mainScreenState"_s);
    QMetaObject::invokeMethod(early, "selectTab", Q_ARG(int, 1));
    shoot(u"shop_loading"_s);
    QMetaObject::invokeMethod(early, "selectTab", Q_ARG(int, 2));
    shoot(u"user_loading"_s);
    panel->reloadPlans(); // no token: the shop cannot ask
    QMetaObject::invokeMethod(early, "selectTab", Q_ARG(int, 1));
    shoot(u"shop_failed"_s);

    panel->planModel()->append(plan(1, "Starter", 1500, std::nullopt, "50 GB 每月<br/>2 台设备"));
    panel->planModel()->append(plan(2, "Standard", 999, 9900, "200 GB 每月<br/>5 台设备<br/>全部节点"));
    panel->planModel()->append(plan(3, "Lifetime", std::nullopt, 30000, "1 TB 一次性流量"));
    panel->planModel()->append(plan(4, "Family", 4500, std::nullopt, "不限设备<br/>专属客服"));
    UserInfo info;
    info.email = u"demo@tavren.test"_s;
    users->setUserInfo(info);
    Subscribe subscribe;
    subscribe.plan_id = 2;
    subscribe.plan = nlohmann::ordered_json{{"id", 2}, {"name", "Standard"}};
    // 23 days of 86400 seconds ahead, so the plan counts as running whenever the program is run.
    subscribe.expired_at = QDateTime::currentSecsSinceEpoch() + 23 * 86400;
    subscribe.reset_day = 12;
    subscribe.u = 512LL * 1024 * 1024;
    subscribe.d = 1024LL * 1024 * 1024;
    // The LL suffix makes the product 64-bit: 200 GiB is 214748364800, too large for a 32-bit int.
    // With 512 MiB up and 1 GiB down, 1.5 GiB of it is used.
    subscribe.transfer_enable = 200LL * 1024 * 1024 * 1024;
    users->setSubscribe(subscribe);

    harness.rootWindow()->resize(800, 500);
    Navigator::instance().replaceAll(u"MainScreen"_s);
    harness.waitForPage(u"mainScreen"_s);
    // Looked up again because replaceAll has put a new page in place of the one `early` came from.
    QObject *tabs = harness.currentPage()->findChild<QObject *>(u"mainScreenState"_s);
    QMetaObject::invokeMethod(tabs, "selectTab", Q_ARG(int, 1));
    shoot(u"shop"_s);
    harness.rootWindow()->resize(1100, 700);
    shoot(u"shop_wide"_s);
    harness.rootWindow()->resize(800, 500);

    // Asks the root's own engine for the singleton, so the signal below reaches the instance its
    // QML uses.
    auto *cards = rootEngine()->singletonInstance<PlanCards *>(
        qmlTypeId("Tavren", 1, 0, "PlanCards"));
    emit cards->dialogRequested(PlanCards::kHintTitle, PlanCards::kHintText);
    shoot(u"shop_hint_dialog"_s);
    cards->setDialogOpen(false);
    QMetaObject::invokeMethod(harness.currentPage()->findChild<QObject *>(u"appDialog"_s), "close");
    // Feeds in the payment result directly, so the dialog appears without a web view or a real
    // payment.
    cards->_handleWebViewResult(PlanCards::PaymentSuccess);
    shoot(u"shop_payment_dialog"_s);
    QMetaObject::invokeMethod(harness.currentPage()->findChild<QObject *>(u"appDialog"_s), "close");

    QMetaObject::invokeMethod(tabs, "selectTab", Q_ARG(int, 2));
    shoot(u"user_plan"_s);
    // A copy with only the expiry moved to one day ago, so the other values match the picture
    // before.
    Subscribe expired = subscribe;
    expired.expired_at = QDateTime::currentSecsSinceEpoch() - 86400;
    users->setSubscribe(expired);
    shoot(u"user_expired"_s);
    Subscribe none;
    users->setSubscribe(none);
    shoot(u"user_no_plan"_s);
    QMetaObject::invokeMethod(item(u"signOut"_s), "clicked");
    shoot(u"user_sign_out_dialog"_s);
    // Found through QObject children, since item only returns visual items.
    QMetaObject::invokeMethod(item(u"userPage"_s)->findChild<QObject *>(u"signOutDialog"_s), "close");

    // The power button while a change runs.
    QMetaObject::invokeMethod(tabs, "selectTab", Q_ARG(int, 0));
    // Set by hand so the busy look holds still for the picture, then put back.
    item(u"connectPage"_s)->setProperty("powerBusy", true);
    shoot(u"connect_power_busy"_s);
    item(u"connectPage"_s)->setProperty("powerBusy", false);

    // The login form: sign-in checks, and sign-up's first step with a short password.
    harness.rootWindow()->resize(400, 600);
    Navigator::instance().replaceAll(u"LoginPage"_s);
    harness.waitForPage(u"loginPage"_s);
    QQuickItem *form = item(u"loginForm"_s);
    item(u"emailField"_s)->setProperty("text", u"not-an-email"_s);
    item(u"passwordField"_s)->setProperty("text", u"ab"_s);
    QMetaObject::invokeMethod(form, "submitSignIn");
    shoot(u"login_checks"_s);
    form->setProperty("mode", u"signup"_s);
    // A well-formed address and two equal passwords leave the length, seven characters, as the one
    // thing to complain about.
    item(u"emailField"_s)->setProperty("text", u"new@tavren.test"_s);
    item(u"passwordField"_s)->setProperty("text", u"1234567"_s);
    item(u"confirmField"_s)->setProperty("text", u"1234567"_s);
    QMetaObject::invokeMethod(form, "submitSignUpFirst");
    shoot(u"login_sign_up_short"_s);

    // Tears the root down while the harness's fake window manager and tray, and the cache and
    // protection above, still exist.
    harness.stop();
    return 0;
}
