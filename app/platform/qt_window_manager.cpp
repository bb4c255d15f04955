/*
 * Drives one QQuickWindow and turns its close and focus events into listener calls. attach() and
 * waitUntilReadyToShow() may come in either order: the options and callback are kept until a
 * window is there, then applied once. Without a window, the methods that act on it do nothing.
 */
#include "platform/qt_window_manager.h"

#include "runtime/async.h"
#include "runtime/logging.h"

#include <QCursor>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>

namespace tavren {

void QtWindowManager::attach(QQuickWindow *window)
{
    // The old window must stop reporting here before the new one takes its place.
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = window;
    m_watched = window;
    if (!m_window)
        return;
    m_window->installEventFilter(this);
    // Start-up measurements ask for a mark when the first frame is on screen.
    if (qEnvironmentVariableIsSet("TAVREN_MARK_FIRST_FRAME")) {
        connect(m_window, &QQuickWindow::frameSwapped, this, [this] {
            // frameSwapped fires for every frame, so the connection is dropped at the first one to
            // print the mark once.
            disconnect(m_window, &QQuickWindow::frameSwapped, this, nullptr);
            consoleLine(QStringLiteral("first-frame"));
        });
    }
    if (m_pendingOptions)
        applyReadyToShow();
}

QCoro::Task<> QtWindowManager::ensureInitialized()
{
    co_return;
}

QCoro::Task<> QtWindowManager::setPreventClose(bool prevent)
{
    m_preventClose = prevent;
    co_return;
}

void QtWindowManager::waitUntilReadyToShow(const WindowOptions &options,
                                           std::function<QCoro::Task<>()> callback)
{
    m_pendingOptions = options;
    m_pendingCallback = std::move(callback);
    if (m_window)
        applyReadyToShow();
}

void QtWindowManager::applyReadyToShow()
{
    // The pending values are taken out and cleared before anything else runs, so a callback that
    // calls waitUntilReadyToShow() again does not have its new request wiped.
    const WindowOptions options = *m_pendingOptions;
    auto callback = std::move(m_pendingCallback);
    m_pendingOptions.reset();
    m_pendingCallback = nullptr;

    auto state = m_window->windowStates();
    // Clears only these three states, so that the size and position set below apply to a normal
    // window.
    state &= ~(Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized);
    m_window->setWindowStates(state);
    if (options.size)
        m_window->resize(*options.size);
    // Follows the resize because center() works from the window's current size.
    if (options.center)
        startDetached(center(), "center window");
    if (options.minimumSize)
        m_window->setMinimumSize(*options.minimumSize);
    if (options.backgroundColor)
        m_window->setColor(*options.backgroundColor);
    if (callback)
        startDetached(callback(), "window ready callback");
}

QCoro::Task<> QtWindowManager::show()
{
    if (m_window) {
        // Removes only the minimized flag, so a window that was maximized before comes back
        // maximized.
        if (m_window->windowStates() & Qt::WindowMinimized)
            m_window->setWindowStates(m_window->windowStates() & ~Qt::WindowMinimized);
        m_window->show();
        m_window->raise();
        m_window->requestActivate();
    }
    co_return;
}

QCoro::Task<> QtWindowManager::hide()
{
    if (m_window)
        m_window->hide();
    co_return;
}

QCoro::Task<> QtWindowManager::focus()
{
    if (m_window)
        m_window->requestActivate();
    co_return;
}

QCoro::Task<> QtWindowManager::close()
{
    if (m_window) {
        // Marks the close as the program's own, so eventFilter() lets it through even while
        // closing is prevented.
        m_closing = true;
        m_window->close();
        m_closing = false;
    }
    co_return;
}

QCoro::Task<> QtWindowManager::setSize(QSize size)
{
    if (m_window)
        m_window->resize(size);
    co_return;
}

QCoro::Task<> QtWindowManager::setMinimumSize(QSize size)
{
    if (m_window)
        m_window->setMinimumSize(size);
    co_return;
}

QCoro::Task<> QtWindowManager::center()
{
    if (!m_window)
        co_return;
    // Prefers the screen under the mouse pointer and falls back to the primary one when the
    // pointer is on none.
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        co_return;
    const QRect area = screen->availableGeometry();
    const QSize size = m_window->size();
    // The available area leaves out taskbars and may not start at zero, hence the added origin. An
    // 800x600 window in a 1920x1040 area at 0,0 lands at 560,220.
    m_window->setPosition(area.x() + (area.width() - size.width()) / 2,
                          area.y() + (area.height() - size.height()) / 2);
}

QCoro::Task<> QtWindowManager::startDragging()
{
    if (m_window)
        m_window->startSystemMove();
    co_return;
}

QCoro::Task<> QtWindowManager::minimize()
{
    if (m_window)
        m_window->showMinimized();
    co_return;
}

bool QtWindowManager::isVisible() const
{
    return m_window && m_window->isVisible();
}

bool QtWindowManager::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_watched && !m_window.isNull()) {
        switch (event->type()) {
        case QEvent::Close:
            // With closing prevented, a close request from outside close() leaves the window open
            // and is only reported, so a listener decides what happens. Returning true keeps the
            // event from reaching the window.
            if (m_preventClose && !m_closing) {
                event->ignore();
                emitEvent(&WindowListener::onWindowClose);
                return true;
            }
            break;
        case QEvent::FocusIn:
            emitEvent(&WindowListener::onWindowFocus);
            break;
        case QEvent::FocusOut:
            emitEvent(&WindowListener::onWindowBlur);
            break;
        default:
            break;
        }
    }
    // Focus events are reported and still passed on, so the window handles them as usual.
    return QObject::eventFilter(watched, event);
}

} // namespace tavren
