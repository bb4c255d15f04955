#include "screen/window_behaviour.h"

#include "platform/desktop.h"
#include "runtime/app_environment.h"
#include "runtime/async.h"

#include <QGuiApplication>

namespace tavren {


QCoro::Task<> hideWindowToTray()
{
    if (Tray::instance().isAvailable())
        co_await WindowManager::instance().hide();
    else
        co_await WindowManager::instance().minimize();
}

bool isControlHeld()
{
    if (const auto &held = AppEnvironment::current().controlHeld)
        return held();
    // Asks the window system, not the last event: the tray click is no key event of ours.
    return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ControlModifier);
}

ShellListener::~ShellListener()
{
    if (m_window)
        m_window->removeListener(this);
    if (m_tray)
        m_tray->removeListener(this);
}

void ShellListener::listen()
{
    if (!isDesktop() || m_window)
        return;
    m_window = &WindowManager::instance();
    m_tray = &Tray::instance();
    m_window->addListener(this);
    m_tray->addListener(this);
}

void ShellListener::onWindowClose()
{
    startDetached(hideWindowToTray(), "hide window");
}

void ShellListener::onTrayIconMouseDown()
{
    if (isControlHeld())
        startDetached(Tray::instance().popUpContextMenu(), "tray menu");
    else
        startDetached(WindowManager::instance().show(), "show window");
}

} // namespace tavren
