/*
 * Turns window requests into calls through the host's service table, handing back its context each
 * time. The coroutines make their host call and finish without suspending, so a caller that awaits
 * them continues at once. Closing runs the other way: the host's close message reaches
 * closeRequested, which checks the flag set by setPreventClose and notifies the listeners.
 */
#include "host_window_manager.h"

#include "runtime/async.h"

#include <QCoreApplication>
#include <QTimer>

namespace tavren {

QCoro::Task<> HostWindowManager::setPreventClose(bool prevent)
{
    // Kept on both sides: the host needs it to hold the window open, closeRequested to decide
    // whether listeners are told.
    m_preventClose = prevent;
    m_services.set_prevent_close(m_services.context, prevent ? 1 : 0);
    co_return;
}

void HostWindowManager::waitUntilReadyToShow(const WindowOptions &options, std::function<QCoro::Task<>()> callback)
{
    // The host's window exists from the start: the options apply at once.
    if (options.minimumSize)
        m_services.set_minimum_size(m_services.context, options.minimumSize->width(), options.minimumSize->height());
    if (options.size)
        m_services.set_window_size(m_services.context, options.size->width(), options.size->height());
    if (options.center)
        m_services.center_window(m_services.context);
    // Calling an empty std::function would throw; the callback's task is started but not awaited.
    if (callback)
        startDetached(callback(), "window ready callback");
}

QCoro::Task<> HostWindowManager::show()
{
    m_services.show_window(m_services.context, 1);
    co_return;
}

QCoro::Task<> HostWindowManager::hide()
{
    m_services.show_window(m_services.context, 0);
    co_return;
}

QCoro::Task<> HostWindowManager::focus()
{
    m_services.focus_window(m_services.context);
    co_return;
}

QCoro::Task<> HostWindowManager::close()
{
    // Only hides the window, exactly as hide() does; the process ends through exitProcess.
    m_services.show_window(m_services.context, 0);
    co_return;
}

QCoro::Task<> HostWindowManager::setSize(QSize size)
{
    m_services.set_window_size(m_services.context, size.width(), size.height());
    co_return;
}

QCoro::Task<> HostWindowManager::setMinimumSize(QSize size)
{
    m_services.set_minimum_size(m_services.context, size.width(), size.height());
    co_return;
}

QCoro::Task<> HostWindowManager::center()
{
    m_services.center_window(m_services.context);
    co_return;
}

bool HostWindowManager::isVisible() const
{
    return m_services.is_window_visible(m_services.context) != 0;
}

bool HostWindowManager::closeRequested()
{
    if (!m_preventClose)
        return false;
    // The zero timer defers the listeners to the event loop, after this call has returned its
    // answer.
    QTimer::singleShot(0, qApp, [this] { emitEvent(&WindowListener::onWindowClose); });
    return true;
}

void HostWindowManager::exitProcess(int code)
{
    m_services.exit_process(m_services.context, code);
}

} // namespace tavren
