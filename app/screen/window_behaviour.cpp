/*
 * Ties window close and tray clicks to hiding, showing and the tray menu. A screen registers
 * through listen(), at once or when first visible, and the destructor unregisters it. The handlers
 * only start detached tasks, so the event callbacks return without waiting for the window.
 */
#include "screen/window_behaviour.h"

#include "platform/desktop.h"
#include "runtime/app_environment.h"
#include "runtime/async.h"

#include <QGuiApplication>
#include <QQuickItem>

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
    // m_window doubles as the mark of having registered, so a repeated call adds no second
    // listener.
    if (!isDesktop() || m_window)
        return;
    m_window = &WindowManager::instance();
    m_tray = &Tray::instance();
    m_window->addListener(this);
    m_tray->addListener(this);
}

void ShellListener::listenWhenShown(QObject *screen)
{
    auto *item = qobject_cast<QQuickItem *>(screen);
    // An object that is no QQuickItem has no visibility to wait for, so listening starts now.
    if (!item || item->isVisible()) {
        listen();
        return;
    }
    // As a child of the item and the connection's context, this object ends the connection when
    // either goes.
    auto *watch = new QObject(item);
    QObject::connect(item, &QQuickItem::visibleChanged, watch, [this, item, watch] {
        if (!item->isVisible())
            return;
        listen();
        // Deleted later because its own connection is still running here; this makes the wait
        // one-time.
        watch->deleteLater();
    });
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
