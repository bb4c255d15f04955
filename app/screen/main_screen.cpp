#include "screen/main_screen.h"

#include "platform/desktop.h"
#include "runtime/app_environment.h"
#include "runtime/async.h"
#include "runtime/logging.h"
#include "runtime/service_registry.h"
#include "runtime/settings_store.h"
#include "screen/app_tray.h"
#include "screen/controller/theme_controller.h"
#include "screen/tab_controller.h"
#include "screen/window_behaviour.h"
#include "service/clash_service.h"

#include <QCoreApplication>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace tavren {

MainScreenState::MainScreenState(QObject *parent) : QObject(parent) {}

MainScreenState::~MainScreenState()
{
    AppTray::instance().setSignedIn(false);
    if (m_tabController)
        disconnect(m_tabController, nullptr, this, nullptr);
}

void MainScreenState::componentComplete()
{
    listenWhenShown(parent());
    AppTray::instance().setSignedIn(true);
    QTimer::singleShot(0, this, &MainScreenState::changeTheme);

    // Every main screen uses the registry's one tab controller, made by the first of them, so
    // the user page's switch to the shop tab always moves the screen that is shown (also after
    // a sign-out and a new sign-in). It belongs to no page route, so no page takes it along.
    auto &registry = ServiceRegistry::instance();
    if (!registry.isRegistered<TabController>()) {
        const int scope = registry.currentScope();
        registry.setCurrentScope(0);
        registry.put(std::make_unique<TabController>(3));
        registry.setCurrentScope(scope);
    }
    m_tabController = &registry.find<TabController>();
    m_tabController->setIndex(0);
    connect(m_tabController, &TabController::indexChanged, this, &MainScreenState::_onTabChanged);
    emit tabControllerChanged();
    _onTabChanged();
}

void MainScreenState::changeTheme()
{
    const bool dark = SettingsStore::instance().getBool(u"dark_theme"_s).value_or(false);
    auto &registry = ServiceRegistry::instance();
    if (!registry.isRegistered<ThemeController>())
        return;
    // A theme that follows the desktop has no stored value to re-apply.
    if (registry.find<ThemeController>().followsDesktop())
        return;
    registry.find<ThemeController>().changeTheme(dark ? ThemeController::ThemeType::dark
                                                      : ThemeController::ThemeType::light);
}

void MainScreenState::_onTabChanged()
{
    if (!m_tabController || m_selectedIndex == m_tabController->index())
        return;
    m_selectedIndex = m_tabController->index();
    emit selectedIndexChanged();
}

void MainScreenState::selectTab(int index)
{
    if (index < 0 || index >= kTabLabels.size())
        return;
    if (m_selectedIndex != index) {
        m_selectedIndex = index;
        emit selectedIndexChanged();
    }
    if (m_tabController)
        m_tabController->animateTo(index);
}

void MainScreenState::startDragging()
{
    if (isDesktop())
        startDetached(WindowManager::instance().startDragging(), "start dragging");
}

QString MainScreenState::modeOf(const QVariant &configEntity)
{
    const QString mode = configEntity.toMap().value(u"mode"_s).toString();
    return mode.isEmpty() ? u"Direct"_s : mode;
}

void MainScreenState::writeModeLine(const QVariant &configEntity)
{
    consoleLine(u"current mode: "_s + modeOf(configEntity));
}

void MainScreenState::onTrayMenuItemClick(const QString &key)
{
    if (key == u"exit"_s)
        startDetached(exitApplication(), "exit");
}

QCoro::Task<> MainScreenState::exitApplication()
{
    co_await WindowManager::instance().close();
    // A failure here leaves the process running, hidden in the tray (the daemon logs its own).
    const std::function<QCoro::Task<>()> closer = AppEnvironment::current().closeDaemon;
    if (closer) {
        co_await closer();
    } else {
        ClashService &clash = ServiceRegistry::instance().find<ClashService>();
        co_await clash.closeClashDaemon();
    }
    AppEnvironment::current().exitProcess(0);
}

} // namespace tavren
