#pragma once

#include "screen/tab_controller.h"
#include "screen/window_behaviour.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQmlParserStatus>
#include <QVariant>

#include <functional>

namespace tavren {

// The signed-in user's screen: three tabs, the window's close button and the tray while it
// exists, and the clean exit from the tray's menu.
class MainScreenState : public QObject, public QQmlParserStatus, public ShellListener {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(TabController *tabController READ tabController NOTIFY tabControllerChanged)
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY selectedIndexChanged)
public:
    explicit MainScreenState(QObject *parent = nullptr);
    ~MainScreenState() override;

    void classBegin() override {}
    // First show.
    void componentComplete() override;

    TabController *tabController() const { return m_tabController; }
    int selectedIndex() const { return m_selectedIndex; }

    // A tap on a tab option.
    Q_INVOKABLE void selectTab(int index);
    Q_INVOKABLE void startDragging();
    // The side bar is redrawn for a new configuration record: "current mode: " + its mode.
    Q_INVOKABLE void writeModeLine(const QVariant &configEntity);
    static QString modeOf(const QVariant &configEntity);

    void onTrayMenuItemClick(const QString &key) override;

    QCoro::Task<> exitApplication();

    static inline const QStringList kTabLabels = {QStringLiteral("首页"), QStringLiteral("商店"),
                                                  QStringLiteral("我的")};

signals:
    void selectedIndexChanged();
    void tabControllerChanged();

private:
    void _onTabChanged();
    void changeTheme();

    QPointer<TabController> m_tabController;
    int m_selectedIndex = 0;
};

} // namespace tavren
