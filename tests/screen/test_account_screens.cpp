// The account screens as drawn: the login form's checks and notes, the user page (avatar,
// subscription card, tiles, sign-out), the shop's states, and the power button's busy state and
// failure toast. Real QML over the real services, a loopback panel, no QML warning.
#include "panel/fake_panel.h"
#include "platform/data_protection.h"
#include "platform/system_proxy.h"
#include "private_session.h"
#include "screen/component/plan_card.h"
#include "screen/component/subscribe_card.h"
#include "screen/toast_center.h"
#include "screen_harness.h"
#include "service/panel/panel_service.h"
#include "service/panel/user_service.h"
#include "service/subscription_cache_service.h"
#include "translation/clash_translation.h"

#include <QCoroSignal>
#include <QDateTime>
#include <QGuiApplication>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace tavren;
using namespace tavren::test;
using namespace Qt::StringLiterals;

namespace {

// Opens when the test says so: an operation waiting on it is "still running".
class Gate : public QObject {
    Q_OBJECT
signals:
    void opened();
};

// A desktop whose proxy settings refuse every change, after the gate opens.
class RefusingSystemProxy : public SystemProxy {
public:
    Gate gate;
    bool waitForGate = true;
    int calls = 0;

    QCoro::Task<> setProxy(ProxyKind, QString, int) override
    {
        ++calls;
        if (waitForGate)
            co_await qCoro(&gate, &Gate::opened);
        throw SystemProxyError("no desktop to set a proxy on");
    }
    QCoro::Task<> clearProxy() override { co_return; }
};

} // namespace

class TestAccountScreens : public QObject {
    Q_OBJECT
    ScreenHarness m_harness;
    QTemporaryDir m_dir;
    std::unique_ptr<FakePanel> m_fake;
    std::unique_ptr<SubscriptionCacheService> m_cache;
    std::unique_ptr<DataProtection> m_protection;
    UserService *m_users = nullptr;

    QQuickItem *find(const QString &name) const { return findItem(m_harness.rootWindow()->contentItem(), name); }
    QQuickItem *findIn(QQuickItem *root, const QString &name) const { return findItem(root, name); }
    // The page (or other named item) that holds `item`.
    static QQuickItem *holder(QQuickItem *item, const QString &name)
    {
        while (item && item->objectName() != name)
            item = item->parentItem();
        return item;
    }
    bool shown(const QString &name) const
    {
        QQuickItem *item = find(name);
        return item && item->isVisible();
    }

    void showTab(int index)
    {
        // A failed case may have left the login page up.
        if (m_harness.currentPage()->objectName() != u"mainScreen"_s)
            Navigator::instance().replaceAll(u"MainScreen"_s);
        QVERIFY(m_harness.waitForPage(u"mainScreen"_s));
        QObject *state = m_harness.currentPage()->findChild<QObject *>(u"mainScreenState"_s);
        QVERIFY(state);
        QMetaObject::invokeMethod(state, "selectTab", Q_ARG(int, index));
        QTRY_COMPARE(find(u"pages"_s)->property("currentIndex").toInt(), index);
    }

    QQuickItem *loginForm()
    {
        Navigator::instance().replaceAll(u"LoginPage"_s);
        if (!m_harness.waitForPage(u"loginPage"_s))
            return nullptr;
        return find(u"loginForm"_s);
    }

    void backToMainScreen()
    {
        Navigator::instance().replaceAll(u"MainScreen"_s);
        QVERIFY(m_harness.waitForPage(u"mainScreen"_s));
    }

private slots:
    void initTestCase()
    {
        TAVREN_REQUIRE_PRIVATE_SESSION();
        QVERIFY(m_dir.isValid());
        m_fake = std::make_unique<FakePanel>();
        m_harness.start(u"zh_CN"_s, false, true);
        // Drawn at the signed-in size, for the pictures some cases read.
        m_harness.rootWindow()->resize(800, 500);
        m_harness.rootWindow()->show();
        m_cache = std::make_unique<SubscriptionCacheService>(SettingsStore::instance());
        m_protection = std::make_unique<DataProtection>();
        m_users = ServiceRegistry::instance().put(
            std::make_unique<UserService>(*m_cache, SettingsStore::instance(), *m_protection));
        QVERIFY(m_harness.waitForPage(u"mainScreen"_s));
    }

    void cleanup() { ToastCenter::instance().clear(); }

    // The 8-character rule of sign-up is told under the password field on the first step.
    void signUpChecksEightCharactersOnTheFirstStep()
    {
        QQuickItem *form = loginForm();
        QVERIFY(form);
        form->setProperty("mode", u"signup"_s);
        find(u"emailField"_s)->setProperty("text", u"new@b.co"_s);
        find(u"passwordField"_s)->setProperty("text", u"1234567"_s);
        find(u"confirmField"_s)->setProperty("text", u"1234567"_s);
        QMetaObject::invokeMethod(form, "submitSignUpFirst");
        QCOMPARE(form->property("mode").toString(), u"signup"_s);
        QCOMPARE(find(u"passwordField"_s)->property("error").toString(), translate(u"密码长度不能小于8位"_s));

        find(u"passwordField"_s)->setProperty("text", u"12345678"_s);
        find(u"confirmField"_s)->setProperty("text", u"12345678"_s);
        QMetaObject::invokeMethod(form, "submitSignUpFirst");
        QCOMPARE(form->property("mode").toString(), u"signupExtra"_s);
    }

    // With no web site known, recovery tells only that; no success note follows.
    void recoveryWithoutAddressShowsOnlyItsFailure()
    {
        m_fake->withoutBase();
        QQuickItem *form = loginForm();
        QVERIFY(form);
        form->setProperty("mode", u"recover"_s);
        find(u"emailField"_s)->setProperty("text", u"user@b.co"_s);
        QMetaObject::invokeMethod(form, "submitRecovery");
        QTRY_COMPARE_WITH_TIMEOUT(form->property("mode").toString(), u"signin"_s, 20000);
        QTest::qWait(50);
        QCOMPARE(ToastCenter::instance().text(), u"无法获取官网地址，请稍后重试"_s);
        QCOMPARE(ToastCenter::instance().pending(), 0);
        m_fake->pointAt(m_fake->panel.baseUrl());
        backToMainScreen();
    }

    // The avatar is a circle: a corner of its box shows the page, not the picture.
    void avatarIsRound()
    {
        showTab(2);
        QImage red(64, 64, QImage::Format_RGB32);
        red.fill(Qt::red);
        const QString file = m_dir.filePath(u"red.png"_s);
        QVERIFY(red.save(file));
        QQuickItem *avatar = find(u"avatar"_s);
        QQuickItem *picture = find(u"avatarImage"_s);
        QVERIFY(avatar && picture);
        picture->setProperty("source", QUrl::fromLocalFile(file));
        QTRY_COMPARE(picture->property("status").toInt(), 1); // Image.Ready
        QPointF origin;
        const qreal size = avatar->width();
        QImage shot;
        auto pixel = [&](qreal x, qreal y) {
            const qreal ratio = shot.devicePixelRatio();
            return QColor(shot.pixel(int((origin.x() + x) * ratio), int((origin.y() + y) * ratio)));
        };
        // The picture is painted once the canvas has it.
        QTRY_VERIFY([&] {
            origin = avatar->mapToScene(QPointF(0, 0)); // the tab may still be sliding in
            shot = m_harness.rootWindow()->grabWindow();
            return pixel(size / 2, size / 2) == QColor(Qt::red);
        }());
        QVERIFY2(pixel(2, 2) != QColor(Qt::red), "the corner is drawn");
        QVERIFY(pixel(size - 3, size - 3) != QColor(Qt::red));
        QVERIFY(pixel(size / 2, 2) == QColor(Qt::red)); // the top of the circle
    }

    // The card waits for the first answer; "购买订阅" only when the panel says there is no plan;
    // "续费" once the plan has expired.
    void subscriptionCardStates()
    {
        showTab(2);
        QQuickItem *buy = find(u"buySubscription"_s);
        QVERIFY(buy);
        m_users->setSubscribe(std::nullopt);
        QVERIFY(!m_users->subscribeLoaded());
        QVERIFY(shown(u"subscribeLoading"_s));
        QVERIFY(!buy->isVisible());

        Subscribe none;
        m_users->setSubscribe(none);
        QTRY_VERIFY(buy->isVisible());
        QVERIFY(!shown(u"subscribeLoading"_s));

        Subscribe expired;
        expired.plan_id = 2;
        expired.plan = nlohmann::ordered_json{{"id", 2}, {"name", "Standard"}};
        expired.expired_at = QDateTime::currentSecsSinceEpoch() - 86400;
        m_users->setSubscribe(expired);
        QTRY_VERIFY(shown(u"renewButton"_s));
        QVERIFY(!buy->isVisible());
        expired.expired_at = QDateTime::currentSecsSinceEpoch() + 10 * 86400;
        m_users->setSubscribe(expired);
        QTRY_VERIFY(!shown(u"renewButton"_s));
    }

    // Tiles without their address are disabled and say why.
    void tilesWithoutAddressSayWhy()
    {
        showTab(2);
        QQuickItem *tiles = find(u"tileButton"_s);
        QVERIFY(tiles);
        QQuickItem *tile = findIn(tiles, u"tile"_s);
        QVERIFY(tile);
        QVERIFY(!tile->isEnabled());
        QCOMPARE(tiles->property("reason").toString(), u"页面地址加载中，请稍候"_s);
    }

    // "退出登录" asks first; "取消" keeps the user signed in.
    void signOutAsksFirst()
    {
        showTab(2);
        QQuickItem *button = find(u"signOut"_s);
        QVERIFY(button);
        QMetaObject::invokeMethod(button, "clicked");
        QQuickItem *page = holder(button, u"userPage"_s);
        QVERIFY(page);
        QObject *dialog = page->findChild<QObject *>(u"signOutDialog"_s);
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->property("visible").toBool());
        QCOMPARE(Navigator::instance().lastRequest().contains(u"LoginPage"_s), false);
        QMetaObject::invokeMethod(dialog, "buttonPressed", Q_ARG(int, 0));
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QCOMPARE(m_harness.currentPage()->objectName(), u"mainScreen"_s);
    }

    // Loading, failed with a retry, empty, then the plans with the user's own marked.
    void shopStates()
    {
        auto *panel = ServiceRegistry::instance().put(std::make_unique<PanelService>(*m_users));
        showTab(1);
        QVERIFY(shown(u"shopLoading"_s));

        m_fake->answer(kPlansPath, Reply::empty(500));
        m_users->setToken(u"tok-shop"_s);
        panel->reloadPlans();
        QTRY_VERIFY_WITH_TIMEOUT(shown(u"shopFailed"_s), 20000);

        m_fake->answerData(kPlansPath, nlohmann::ordered_json::array());
        QQuickItem *retry = find(u"shopRetry"_s);
        QVERIFY(retry);
        QMetaObject::invokeMethod(retry, "activated");
        QTRY_VERIFY_WITH_TIMEOUT(shown(u"shopEmpty"_s), 20000);

        Subscribe mine;
        mine.plan_id = 2;
        m_users->setSubscribe(mine);
        m_fake->answerData(kPlansPath, nlohmann::ordered_json::array(
                                           {{{"id", 1}, {"name", "Starter"}, {"month_price", 1500}},
                                            {{"id", 2}, {"name", "Standard"}, {"month_price", 999}}}));
        panel->reloadPlans();
        QTRY_VERIFY_WITH_TIMEOUT(!shown(u"shopEmpty"_s) && find(u"planCard"_s), 20000);
        QList<bool> marked;
        std::function<void(QQuickItem *)> collect = [&](QQuickItem *item) {
            if (item->objectName() == u"planCard"_s)
                marked << item->property("current").toBool();
            for (QQuickItem *child : item->childItems())
                collect(child);
        };
        collect(m_harness.rootWindow()->contentItem());
        QCOMPARE(marked, (QList<bool>{false, true}));

        // After a payment the plans and the subscription are asked for again.
        m_fake->answerData(kGetSubPath, {{"plan_id", 1}, {"plan", {{"id", 1}, {"name", "Starter"}}}});
        const int plansBefore = m_fake->count(kPlansPath);
        const int subscribeBefore = m_fake->count(kGetSubPath);
        auto *cards = rootEngine()->singletonInstance<PlanCards *>(qmlTypeId("Tavren", 1, 0, "PlanCards"));
        QVERIFY(cards);
        cards->_handleWebViewResult(PlanCards::PaymentSuccess);
        QTRY_VERIFY_WITH_TIMEOUT(m_fake->count(kPlansPath) > plansBefore, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(m_fake->count(kGetSubPath) > subscribeBefore, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(SubscribeCards().hasPlan(m_users->property("subscribe")), 20000);
        QQuickItem *shop = holder(find(u"shopLoading"_s), u"shopPage"_s);
        QVERIFY(shop);
        QObject *dialog = shop->findChild<QObject *>(u"appDialog"_s);
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->property("visible").toBool());
        QMetaObject::invokeMethod(dialog, "close");
        QTRY_VERIFY(!cards->dialogOpen());
    }

    // A refused change of the system proxy keeps the power button busy while it runs and ends
    // in a toast with the reason.
    void powerFailureIsTold()
    {
        RefusingSystemProxy refusing;
        SystemProxy::setInstance(&refusing);
        showTab(0);
        QQuickItem *power = find(u"powerButton"_s);
        QQuickItem *page = find(u"connectPage"_s);
        QVERIFY(power && page);
        QMetaObject::invokeMethod(page, "pressPower");
        QTRY_VERIFY(page->property("powerBusy").toBool());
        // The button keeps the keyboard's focus while busy; a second press starts nothing.
        const int calls = refusing.calls;
        QVERIFY(calls > 0);
        QMetaObject::invokeMethod(page, "pressPower");
        QTest::qWait(50);
        QCOMPARE(refusing.calls, calls);
        QVERIFY(shown(u"powerBusy"_s));
        emit refusing.gate.opened();
        QTRY_VERIFY_WITH_TIMEOUT(!page->property("powerBusy").toBool(), 10000);
        QVERIFY(power->isEnabled());
        QVERIFY(!m_harness.clash->systemProxyEnabled());
        QTRY_VERIFY(ToastCenter::instance().text().startsWith(u"开启系统代理失败"_s));
        QVERIFY2(ToastCenter::instance().text().contains(u"no desktop to set a proxy on"_s),
                 qPrintable(ToastCenter::instance().text()));
        SystemProxy::setInstance(nullptr);
    }

    void noQmlWarnings()
    {
        QTest::qWait(50);
        QVERIFY2(qmlWarnings().isEmpty(), qPrintable(qmlWarnings().join(u'\n')));
    }

    void cleanupTestCase()
    {
        m_harness.stop();
        m_fake.reset();
    }
};

// The token is stored through the key store: only ever in a private session's keyring.
int main(int argc, char **argv)
{
    tavren::test::enterPrivateSession(argc, argv);
    QGuiApplication app(argc, argv);
    TestAccountScreens test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_account_screens.moc"
