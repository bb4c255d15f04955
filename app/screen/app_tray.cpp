/*
 * The tray's icon, tooltip and menu are derived from the sign-in flag and the core service, and
 * menu clicks are turned into calls on that service or the window. Changes arrive as signals or
 * through setSignedIn() and meet in scheduleRefresh(), which folds them into one refresh(). Until
 * start() has run on a desktop, scheduleRefresh() does nothing, so earlier changes are only picked
 * up by the refresh that start() performs.
 */
#include "screen/app_tray.h"

#include "platform/desktop.h"
#include "platform/window_manager.h"
#include "runtime/async.h"
#include "runtime/logging.h"
#include "screen/app_services.h"
#include "screen/toast_center.h"
#include "service/clash_service.h"
#include "shell/my_app.h"
#include "translation/clash_translation.h"

#include <QTimer>

using namespace Qt::StringLiterals;

namespace tavren {

AppTray &AppTray::instance()
{
    static AppTray *tray = new AppTray; // lives until the process ends, as the tray icon does
    return *tray;
}

AppTray::AppTray()
{
    connect(&AppServices::instance(), &AppServices::clashServiceChanged, this, &AppTray::followClashService);
    connect(&MyApp::instance(), &MyApp::localeChanged, this, &AppTray::scheduleRefresh);
    // The service may have been registered before the connection above existed, in which case no
    // signal would announce it.
    followClashService();
}

ClashService *AppTray::clash() const
{
    return AppServices::instance().clashService();
}

void AppTray::followClashService()
{
    ClashService *service = clash();
    // Connecting again to the same service would double its signals, so the connections change
    // only with the object. The old service is disconnected first, as it may live on after leaving
    // the registry.
    if (service != m_followed) {
        if (m_followed)
            disconnect(m_followed, nullptr, this, nullptr);
        m_followed = service;
        if (service) {
            connect(service, &ClashService::systemProxyEnabledChanged, this, &AppTray::scheduleRefresh);
            connect(service, &ClashService::configEntityChanged, this, &AppTray::scheduleRefresh);
            connect(service, &ClashService::nowProxyNameChanged, this, &AppTray::scheduleRefresh);
        }
    }
    scheduleRefresh();
}

QCoro::Task<> AppTray::start()
{
    if (!isDesktop())
        co_return;
    // Once per tray facility (a test may install another one for a new root).
    Tray *facility = &Tray::instance();
    if (m_started && facility == m_tray)
        co_return;
    m_started = true;
    m_tray = facility;
    // A new facility has shown no icon yet. Without this, refresh() would find the asset name
    // unchanged and never send it.
    m_shownIcon.clear();
    facility->addListener(this);
    consoleLine(u"init tray.."_s);
    co_await refresh();
}

void AppTray::setSignedIn(bool signedIn)
{
    if (m_signedIn == signedIn)
        return;
    m_signedIn = signedIn;
    scheduleRefresh();
}

std::vector<TrayMenuItem> AppTray::menuItems() const
{
    std::vector<TrayMenuItem> items;
    items.push_back({kShow, translate(u"显示窗口"_s)});
    if (m_signedIn) {
        ClashService *service = clash();
        const bool usable = service != nullptr;
        // Without a service both radio values are false, so the entries appear disabled and
        // unmarked. With one, exactly one mode entry is marked: mode "global" marks the global
        // entry, and any other mode marks the rule entry.
        const bool global = usable && service->mode() == u"global"_s;
        items.push_back({kSystemProxy, translate(u"系统代理"_s), usable, TrayMenuItem::Toggle::Check,
                         usable && service->systemProxyEnabled()});
        items.push_back({kModeRule, translate(u"规则模式"_s), usable, TrayMenuItem::Toggle::Radio, usable && !global});
        items.push_back({kModeGlobal, translate(u"全局模式"_s), usable, TrayMenuItem::Toggle::Radio, global});
    }
    items.push_back({kExit, translate(u"退出"_s)});
    return items;
}

QString AppTray::iconAsset() const
{
    const ClashService *service = clash();
    const bool on = m_signedIn && service && service->systemProxyEnabled();
#ifdef Q_OS_WIN
    return on ? u"assets/images/app_tray_on.ico"_s : u"assets/images/app_tray.ico"_s;
#else
    return on ? kIconOn : kIconOff;
#endif
}

QString AppTray::toolTipText() const
{
    const ClashService *service = clash();
    // An empty text also clears the node name left from before a sign-out, since refresh() sends
    // the tooltip every time.
    if (!m_signedIn || !service)
        return {};
    const QString node = service->nowProxyName();
    const QString nodeLine = node.isEmpty() ? translate(u"未选择节点"_s) : translate(u"当前节点: "_s) + node;
    const QString proxyLine = service->systemProxyEnabled() ? translate(u"系统代理已开启"_s)
                                                            : translate(u"系统代理已关闭"_s);
    return nodeLine + u'\n' + proxyLine;
}

void AppTray::scheduleRefresh()
{
    if (!m_started || m_refreshPending)
        return;
    m_refreshPending = true;
    // The zero timer fires once control is back in the event loop, so a proxy change and a node
    // change signalled in the same call cost one refresh.
    QTimer::singleShot(0, this, [this] {
        // Cleared before refresh() starts, because that suspends at each tray call; a change
        // arriving meanwhile must be able to schedule another pass.
        m_refreshPending = false;
        startDetached(refresh(), "tray refresh");
    });
}

QCoro::Task<> AppTray::refresh()
{
    Tray &tray = Tray::instance();
    const QString icon = iconAsset();
    if (icon != m_shownIcon) {
        // Remembered before suspending, so a second refresh() that overlaps this one does not send
        // the same icon again.
        m_shownIcon = icon;
        co_await tray.setIcon(icon);
    }
    co_await tray.setToolTip(MyApp::instance().title(), toolTipText());
    co_await tray.setContextMenu(menuItems());
}

// The sign-in flag is checked again here because the host may still show a menu built before the
// sign-out.
void AppTray::onTrayMenuItemClick(const QString &key)
{
    if (key == kShow)
        startDetached(showWindow(), "show window");
    else if (key == kSystemProxy && m_signedIn)
        startDetached(toggleSystemProxy(), "tray system proxy");
    else if ((key == kModeRule || key == kModeGlobal) && m_signedIn)
        changeMode(key == kModeGlobal);
}

QCoro::Task<> AppTray::showWindow()
{
    co_await WindowManager::instance().show();
    co_await WindowManager::instance().focus();
}

QCoro::Task<> AppTray::toggleSystemProxy()
{
    ClashService *service = clash();
    if (!service)
        co_return;
    // The same calls as the power button: a failure reaches the user as the service's toast.
    try {
        // Decided by the service's state now, not by the check mark, which may be out of date when
        // the entry is clicked.
        if (service->systemProxyEnabled())
            co_await service->clearSystemProxy();
        else
            co_await service->setSystemProxy();
    } catch (...) {
        consoleLine(u"tray: system proxy not switched: "_s + describeException(std::current_exception()));
    }
}

void AppTray::changeMode(bool global)
{
    ClashService *service = clash();
    if (!service)
        return;
    // True when the wanted mode is already in force: with mode "rule" and a click on the rule
    // entry, both sides are false and nothing is sent to the service.
    if ((service->mode() == u"global"_s) == global) {
        scheduleRefresh(); // the host may have moved its radio mark already
        return;
    }
    try {
        service->changeConfigField(u"mode"_s, global ? "global" : "rule");
    } catch (...) {
        // Logged and not rethrown, so the node name and the menu are still refreshed and the radio
        // mark returns to whatever mode the service reports.
        consoleLine(u"mode change not read back: "_s + describeException(std::current_exception()));
    }
    startDetached(service->updateNowProxyName(), "update node name");
    scheduleRefresh();
}

} // namespace tavren
