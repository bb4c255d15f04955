// The real root: QML loads, the screens see the process's own services, and the splash screen
// leads to the next page.
#include "support/test_environment.h"
#include "shell/main.h"
#include "platform/desktop.h"
#include "runtime/service_registry.h"
#include "runtime/settings_store.h"
#include "screen/controller/theme_controller.h"
#include "shell/splash_screen.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTest>

using namespace tavren;
using tavren::test::environment;
using namespace Qt::StringLiterals;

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

        QObject *stack = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((stack = root->findChild<QObject *>(u"pageStack"_s)) != nullptr, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(stack->property("currentItem").value<QQuickItem *>()->objectName(),
                                  u"loginPage"_s, 5000);
        QCOMPARE(stack->property("depth").toInt(), 1);
    }

    void cleanupTestCase() { shutdownRoot(); }
};

QTEST_MAIN(TestRootQml)
#include "test_root_qml.moc"
