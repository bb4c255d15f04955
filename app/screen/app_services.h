#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>

#include <functional>

namespace tavren {

// What the screens see of the service registry: one property per service, null while the
// service is not registered. A service registered later (the core service after the first
// sign-in) appears with a change signal; a removed one becomes null, so no screen keeps a
// pointer to an object that is gone.
class AppServices : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *clashService READ clashService NOTIFY clashServiceChanged)
    Q_PROPERTY(QObject *userService READ userService NOTIFY userServiceChanged)
    Q_PROPERTY(QObject *panelService READ panelService NOTIFY panelServiceChanged)
    Q_PROPERTY(QObject *themeController READ themeController NOTIFY themeControllerChanged)
    Q_PROPERTY(QObject *tabController READ tabController NOTIFY tabControllerChanged)
public:
    static AppServices &instance();

    QObject *clashService() const { return m_clashService; }
    QObject *userService() const { return m_userService; }
    QObject *panelService() const { return m_panelService; }
    QObject *themeController() const { return m_themeController; }
    QObject *tabController() const { return m_tabController; }

    // Reads the registry again and signals what changed (the registry calls this itself).
    void refresh();
    // Screens drawn without a core (tests, pictures, benchmarks) get this one instead; null
    // goes back to the registry's.
    void overrideClashService(QObject *service);

signals:
    void clashServiceChanged();
    void userServiceChanged();
    void panelServiceChanged();
    void themeControllerChanged();
    void tabControllerChanged();

private:
    AppServices();
    ~AppServices() override;

    QPointer<QObject> m_clashService;
    QPointer<QObject> m_userService;
    QPointer<QObject> m_panelService;
    QPointer<QObject> m_themeController;
    QPointer<QObject> m_tabController;
    QPointer<QObject> m_clashOverride;
    int m_observer = 0;
};

} // namespace tavren
