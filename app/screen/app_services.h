#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>

namespace tavren {

class ClashService;
class PanelService;
class TabController;
class ThemeController;
class UserService;

Q_MOC_INCLUDE("service/clash_service.h")
Q_MOC_INCLUDE("service/panel/panel_service.h")
Q_MOC_INCLUDE("service/panel/user_service.h")
Q_MOC_INCLUDE("screen/controller/theme_controller.h")
Q_MOC_INCLUDE("screen/tab_controller.h")

// What the screens see of the service registry: one typed property per service, null while the
// service is not registered. A service registered later (the core service after the first
// sign-in) appears with a change signal; a removed one becomes null, so no screen keeps a
// pointer to an object that is gone. QML calls the same methods on them that C++ calls.
class AppServices : public QObject {
    Q_OBJECT
    Q_PROPERTY(tavren::ClashService *clashService READ clashService NOTIFY clashServiceChanged)
    Q_PROPERTY(tavren::UserService *userService READ userService NOTIFY userServiceChanged)
    Q_PROPERTY(tavren::PanelService *panelService READ panelService NOTIFY panelServiceChanged)
    Q_PROPERTY(tavren::ThemeController *themeController READ themeController NOTIFY themeControllerChanged)
    Q_PROPERTY(tavren::TabController *tabController READ tabController NOTIFY tabControllerChanged)
public:
    static AppServices &instance();

    ClashService *clashService() const;
    UserService *userService() const;
    PanelService *panelService() const;
    ThemeController *themeController() const;
    TabController *tabController() const;

    // Reads the registry again and signals what changed (the registry calls this itself).
    void refresh();

signals:
    void clashServiceChanged();
    void userServiceChanged();
    void panelServiceChanged();
    void themeControllerChanged();
    void tabControllerChanged();

private:
    AppServices();
    ~AppServices() override;

    QPointer<ClashService> m_clashService;
    QPointer<UserService> m_userService;
    QPointer<PanelService> m_panelService;
    QPointer<ThemeController> m_themeController;
    QPointer<TabController> m_tabController;
    int m_observer = 0;
};

} // namespace tavren
