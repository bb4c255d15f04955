#pragma once

// Shows the real root with the desktop facilities faked and the real core service over the
// scriptable stand-in core, and collects every QML warning.

#include "support/test_environment.h"
#include "shell/main.h"
#include "shell/navigator.h"
#include "platform/desktop.h"
#include "platform/testing/fake_platform.h"
#include "runtime/settings_store.h"
#include "screen/app_services.h"
#include "shell/splash_screen.h"
#include "support/coro_test.h"
#include "runtime/service_registry.h"
#include "support/scripted_clash_service.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTest>

namespace tavren::test {

// An item by object name anywhere under `root`, through visual children (pages in a stack or a
// swipe view are not QObject children of the window's content).
inline QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = findItem(child, name))
            return found;
    }
    return nullptr;
}

inline QStringList &qmlWarnings()
{
    static QStringList warnings;
    return warnings;
}

inline void collectQmlWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString category = QString::fromLatin1(context.category ? context.category : "");
    const bool fromQml = category == QLatin1String("qml") || category == QLatin1String("js") ||
                         category.startsWith(QLatin1String("qt.qml")) || message.contains(QLatin1String(".qml"));
    if (type >= QtWarningMsg && fromQml)
        qmlWarnings().append(message);
    fprintf(stderr, "%s\n", qPrintable(message));
}

// Groups with every kind of delay, for drawing.
inline void fillDemoGroups(ScriptedClashService &clash, int nodesInFirst = 8)
{
    std::vector<ScriptedClashService::Node> first;
    const QList<int> delays{ProxyNodeModel::kNotTested, 0, -1, 42, 100, 230, 500, 760, 1000, 1500};
    for (int i = 0; i < nodesInFirst; ++i)
        first.push_back({QStringLiteral("HK-%1 香港 Premium 节点").arg(i + 1, 2, 10, QLatin1Char('0')),
                         delays[i % delays.size()]});
    std::vector<ScriptedClashService::Node> second{{QStringLiteral("DIRECT"), ProxyNodeModel::kNotTested},
                                                    {QStringLiteral("节点选择"), 88}};
    clash.setMode(QStringLiteral("rule"));
    clash.setGroups({{QStringLiteral("节点选择"), std::move(first)}, {QStringLiteral("Auto"), std::move(second)}});
}

struct ScreenHarness {
    FakeWindowManager window;
    FakeTray tray;
    // Registered as the core service; the registry owns it until the root is torn down.
    ScriptedClashService *clash = nullptr;

    // `lan` and `dark` are stored before the root reads them; the core service shows demo groups.
    void start(const QString &lan, bool dark, bool signedIn, int demoNodes = 8)
    {
        QStandardPaths::setTestModeEnabled(true);
        qInstallMessageHandler(collectQmlWarnings);
        environment().desktop = true;
        WindowManager::setInstance(&window);
        Tray::setInstance(&tray);
        SettingsStore::instance().open();
        SettingsStore::instance().clear();
        SettingsStore::instance().setString(QStringLiteral("lan"), lan);
        SettingsStore::instance().setBool(QStringLiteral("dark_theme"), dark);
        environment().startUp = [signedIn]() -> QCoro::Task<bool> { co_return signedIn; };
        clash = static_cast<ScriptedClashService *>(
            ServiceRegistry::instance().put<ClashService>(std::make_unique<ScriptedClashService>()));
        fillDemoGroups(*clash, demoNodes);
        QVERIFY(!awaitTask(appMain({})));
        QVERIFY(rootEngine());
        QCOMPARE(rootEngine()->rootObjects().size(), 1);
    }

    QQuickWindow *rootWindow() const
    {
        return qobject_cast<QQuickWindow *>(rootEngine()->rootObjects().constFirst());
    }

    QObject *stack() const { return rootWindow()->findChild<QObject *>(QStringLiteral("pageStack")); }

    // The page on top of the stack (a routed page is wrapped in a loader).
    QQuickItem *currentPage() const
    {
        QObject *s = stack();
        if (!s)
            return nullptr;
        auto *item = s->property("currentItem").value<QQuickItem *>();
        if (item && item->objectName().isEmpty()) {
            if (auto *inner = item->property("item").value<QQuickItem *>())
                return inner;
        }
        return item;
    }

    bool waitForPage(const QString &name, int ms = 8000) const
    {
        return QTest::qWaitFor(
            [&] {
                QQuickItem *page = currentPage();
                return page && page->objectName() == name;
            },
            ms);
    }

    void stop()
    {
        shutdownRoot();
        clash = nullptr;
        qInstallMessageHandler(nullptr);
    }
};

} // namespace tavren::test
