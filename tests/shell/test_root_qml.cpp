// The real root: QML loads, the screens see the process's own services, and the splash screen
// leads to the next page.
#include "support/test_environment.h"
#include "shell/main.h"
#include "platform/desktop.h"
#include "runtime/service_registry.h"
#include "runtime/settings_store.h"
#include "screen/controller/theme_controller.h"
#include "shell/navigator.h"
#include "shell/splash_screen.h"

#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTest>

using namespace tavren;
using tavren::test::environment;
using namespace Qt::StringLiterals;

namespace {
QQuickItem *findPage(QObject *root, const QString &name)
{
    return root->findChild<QQuickItem *>(name);
}
} // namespace

class TestRootQml : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        environment().desktop = false; // no window facility or tray in this test
        environment().startUp = []() -> QCoro::Task<bool> { co_return false; };
    }

    void splashLeadsToLoginAndSharesServices()
    {
        QVERIFY(!QCoro::waitFor(appMain({})));
        QVERIFY(rootEngine());
        QCOMPARE(rootEngine()->rootObjects().size(), 1);
        QObject *root = rootEngine()->rootObjects().constFirst();
        QVERIFY(qobject_cast<QQuickWindow *>(root));

        // QML reads the registered controller, not a copy of its own.
        auto &theme = ServiceRegistry::instance().find<ThemeController>();
        theme.changeTheme(ThemeController::ThemeType::dark);
        QCOMPARE(root->property("darkTheme").toBool(), true);
        theme.changeTheme(ThemeController::ThemeType::light);
        QCOMPARE(root->property("darkTheme").toBool(), false);

        // The next page is made during the splash's last stages, out of sight, and the
        // navigation shows that same page.
        QPointer<QQuickItem> madeAhead;
        bool shownBeforeNavigation = false;
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     const bool navigated = Navigator::instance().lastRequest().startsWith(u"replaceAll"_s);
                                     if (!madeAhead)
                                         madeAhead = findPage(root, u"loginPage"_s);
                                     if (madeAhead && !navigated && madeAhead->isVisible())
                                         shownBeforeNavigation = true;
                                     return navigated && madeAhead;
                                 }()),
                                 5000);
        QVERIFY(!shownBeforeNavigation);
        QObject *stack = root->findChild<QObject *>(u"pageStack"_s);
        QVERIFY(stack);
        QTRY_COMPARE_WITH_TIMEOUT(stack->property("currentItem").value<QQuickItem *>(), madeAhead.data(), 5000);
        QVERIFY(madeAhead->isVisible());
        QCOMPARE(stack->property("depth").toInt(), 1);

        // A page made ahead is the stack's to let go like any other: replaced, it is gone.
        Navigator::instance().prepare(u"LoginPage"_s);
        Navigator::instance().replaceAll(u"LoginPage"_s);
        QTRY_VERIFY_WITH_TIMEOUT(madeAhead.isNull(), 5000);
        auto *next = stack->property("currentItem").value<QQuickItem *>();
        QVERIFY(next);
        QCOMPARE(next->objectName(), u"loginPage"_s);
        QVERIFY(next->isVisible());
        QCOMPARE(stack->property("depth").toInt(), 1);
        QPointer<QQuickItem> second(next);
        Navigator::instance().replaceAll(u"LoginPage"_s);
        QTRY_VERIFY_WITH_TIMEOUT(second.isNull(), 5000);
        QCOMPARE(root->findChildren<QQuickItem *>(u"loginPage"_s).size(), 1);
    }

    void cleanupTestCase() { shutdownRoot(); }
};

QTEST_MAIN(TestRootQml)
#include "test_root_qml.moc"
