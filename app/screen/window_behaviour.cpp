#include "screen/window_behaviour.h"

#include "platform/tray.h"
#include "platform/window_manager.h"

#include <QGuiApplication>

namespace tavren {

namespace {
std::function<bool()> g_controlHeld;
}

QCoro::Task<> hideWindowToTray()
{
    if (Tray::instance().isAvailable())
        co_await WindowManager::instance().hide();
    else
        co_await WindowManager::instance().minimize();
}

bool isControlHeld()
{
    if (g_controlHeld)
        return g_controlHeld();
    // Asks the window system, not the last event: the tray click is no key event of ours.
    return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ControlModifier);
}

void overrideControlHeld(std::function<bool()> check)
{
    g_controlHeld = std::move(check);
}

} // namespace tavren
