#include "screen/app_services.h"

#include "runtime/service_registry.h"
#include "screen/controller/theme_controller.h"
#include "screen/tab_controller.h"
#include "service/panel/panel_service.h"
#include "screen/toast_center.h"
#include "service/clash_service.h"
#include "service/panel/user_service.h"

namespace tavren {

namespace {
template <class T> QObject *lookup()
{
    auto &registry = ServiceRegistry::instance();
    return registry.isRegistered<T>() ? &registry.find<T>() : nullptr;
}

void update(QPointer<QObject> &slot, QObject *now, AppServices *owner, void (AppServices::*changed)())
{
    if (slot.data() == now)
        return;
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
    refresh();
}

AppServices::~AppServices()
{
    ServiceRegistry::instance().removeObserver(m_observer);
}

void AppServices::overrideClashService(QObject *service)
{
    m_clashOverride = service;
    refresh();
}

void AppServices::refresh()
{
    QObject *clash = m_clashOverride.data();
    if (!clash)
        clash = lookup<ClashService>();
    if (clash != m_clashService.data()) {
        // The core service's messages are shown as toasts of whatever screen is up.
        if (auto *service = qobject_cast<ClashService *>(clash))
            connect(service, &ClashService::toastRequested, &ToastCenter::instance(), &ToastCenter::show,
                    Qt::UniqueConnection);
    }
    update(m_clashService, clash, this, &AppServices::clashServiceChanged);
    update(m_userService, lookup<UserService>(), this, &AppServices::userServiceChanged);
    update(m_panelService, lookup<PanelService>(), this, &AppServices::panelServiceChanged);
    update(m_themeController, lookup<ThemeController>(), this, &AppServices::themeControllerChanged);
    update(m_tabController, lookup<TabController>(), this, &AppServices::tabControllerChanged);
}

} // namespace tavren
