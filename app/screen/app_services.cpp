/*
 * The service registry is mirrored into guarded pointers that the screens can watch. The
 * constructor registers an observer, and each registry notice runs refresh(), which looks every
 * service up again and lets update() store and signal only the differences.
 */
#include "screen/app_services.h"

#include "runtime/service_registry.h"
#include "screen/controller/theme_controller.h"
#include "screen/tab_controller.h"
#include "screen/toast_center.h"
#include "service/clash_service.h"
#include "service/panel/panel_service.h"
#include "service/panel/user_service.h"

namespace tavren {

namespace {
template <class T> T *lookup()
{
    // Asked first because find() returns a reference and so cannot express an absent service.
    auto &registry = ServiceRegistry::instance();
    return registry.isRegistered<T>() ? &registry.find<T>() : nullptr;
}

template <class T> void update(QPointer<T> &slot, T *now, AppServices *owner, void (AppServices::*changed)())
{
    if (slot.data() == now)
        return;
    // Stored before the signal, so a handler that calls the getter already sees the new service.
    slot = now;
    emit(owner->*changed)();
}
} // namespace

AppServices &AppServices::instance()
{
    static AppServices *services = new AppServices; // lives until the process ends
    return *services;
}

AppServices::AppServices()
{
    m_observer = ServiceRegistry::instance().addObserver([this] { refresh(); });
    // Picks up services registered before the observer was added.
    refresh();
}

AppServices::~AppServices()
{
    ServiceRegistry::instance().removeObserver(m_observer);
}

ClashService *AppServices::clashService() const
{
    return m_clashService;
}
UserService *AppServices::userService() const
{
    return m_userService;
}
PanelService *AppServices::panelService() const
{
    return m_panelService;
}
ThemeController *AppServices::themeController() const
{
    return m_themeController;
}
TabController *AppServices::tabController() const
{
    return m_tabController;
}

void AppServices::refresh()
{
    // The comparison with m_clashService must come before update(), which makes the two equal. If
    // the same object is removed and registered again, the slot was null in between and connect
    // runs twice; the unique connection keeps each message to one toast.
    ClashService *clash = lookup<ClashService>();
    // The core service's messages are shown as toasts of whatever screen is up.
    if (clash && clash != m_clashService.data())
        connect(clash, &ClashService::toastRequested, &ToastCenter::instance(), &ToastCenter::show,
                Qt::UniqueConnection);
    update(m_clashService, clash, this, &AppServices::clashServiceChanged);
    update(m_userService, lookup<UserService>(), this, &AppServices::userServiceChanged);
    update(m_panelService, lookup<PanelService>(), this, &AppServices::panelServiceChanged);
    update(m_themeController, lookup<ThemeController>(), this, &AppServices::themeControllerChanged);
    update(m_tabController, lookup<TabController>(), this, &AppServices::tabControllerChanged);
}

} // namespace tavren
