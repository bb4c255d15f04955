/*
 * Hosts the engine's view in the top-level window. Construction only fills the services table,
 * with this object as context; the engine starts in handleCreated, when the window has a client
 * area to size the view by, and is released in handleDestroyed. In between, control runs both
 * ways: window messages go to the engine before the window's own rules, and the module calls back
 * through the static services. The two sides meet in the prevent-close flag and the minimum size,
 * which services set and handleMessage reads.
 */
#include "engine_window.h"

namespace {

// Registers the native plug-ins in their fixed order, each with its own registrar.
void registerPlugins(ViewController &controller)
{
// Expanded once per entry of TAVREN_PLUGINS. A plug-in whose entry the module does not export is
// skipped without asking for a registrar.
#define TAVREN_REGISTER_PLUGIN(name, entry)                                                                  \
    if (TavrenPluginRegisterFn fn = Engine::pluginEntry(#entry))                                             \
        fn(controller.registrarForPlugin(name));
    TAVREN_PLUGINS(TAVREN_REGISTER_PLUGIN)
#undef TAVREN_REGISTER_PLUGIN
}

} // namespace

EngineWindow::EngineWindow(const EngineProject &project) : m_project(project)
{
    m_services.size = sizeof(TavrenHostServices);
    // The table points back at this object, so the window object must keep its address while the
    // engine lives.
    m_services.context = this;
    m_services.set_prevent_close = &EngineWindow::setPreventClose;
    m_services.show_window = &EngineWindow::showWindow;
    m_services.focus_window = &EngineWindow::focusWindow;
    m_services.is_window_visible = &EngineWindow::isWindowVisible;
    m_services.set_window_size = &EngineWindow::setWindowSize;
    m_services.set_minimum_size = &EngineWindow::setMinimumSize;
    m_services.center_window = &EngineWindow::centerWindow;
    m_services.exit_process = &EngineWindow::exitProcess;
}

EngineWindow::~EngineWindow() = default;

bool EngineWindow::handleCreated()
{
    if (!Win32Window::handleCreated())
        return false;
    const RECT frame = getClientArea();
    m_viewController =
        ViewController::create(frame.right - frame.left, frame.bottom - frame.top, m_project, &m_services);
    if (!m_viewController || !m_viewController->engine() || !m_viewController->view())
        return false;
    registerPlugins(*m_viewController);
    attachContent(m_viewController->viewWindow());
    return true;
}

void EngineWindow::handleDestroyed()
{
    // The pointer is already null while the controller is being destroyed, so messages sent
    // meanwhile skip the engine.
    m_viewController.reset();
    Win32Window::handleDestroyed();
}

LRESULT EngineWindow::handleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // The engine sees the top-level messages first, so the plug-ins get them too.
    if (m_viewController) {
        LRESULT result = 0;
        if (m_viewController->handleTopLevelWindowProc(window, message, wparam, lparam, &result))
            return result;
    }
    if (message == WM_FONTCHANGE && m_viewController)
        m_viewController->reloadSystemFonts();
    // With prevent-close on, the close button only reached the engine above.
    if (message == WM_CLOSE && m_preventClose)
        return 0;
    if (message == WM_GETMINMAXINFO && (m_minimumSize.width > 0 || m_minimumSize.height > 0)) {
        auto *info = reinterpret_cast<MINMAXINFO *>(lparam);
        // The minimum is logical and Windows wants physical pixels: 400x300 at 120 DPI (factor
        // 1.25) gives 500x375.
        const double factor = scaleFactor();
        info->ptMinTrackSize.x = static_cast<LONG>(m_minimumSize.width * factor);
        info->ptMinTrackSize.y = static_cast<LONG>(m_minimumSize.height * factor);
        return 0;
    }
    return Win32Window::handleMessage(window, message, wparam, lparam);
}

double EngineWindow::scaleFactor() const
{
    UINT dpi = Engine::dpiForMonitor(MonitorFromWindow(handle(), MONITOR_DEFAULTTONEAREST));
    // A DPI of 0 counts as 96, so the factor is never zero and setMinimumSize can divide by it.
    return (dpi == 0 ? 96 : dpi) / 96.0;
}

void EngineWindow::setPreventClose(void *context, int prevent)
{
    static_cast<EngineWindow *>(context)->m_preventClose = prevent != 0;
}

void EngineWindow::showWindow(void *context, int show)
{
    HWND window = static_cast<EngineWindow *>(context)->handle();
    if (!window)
        return;
    if (!show) {
        ShowWindow(window, SW_HIDE);
        return;
    }
    // SW_SHOW would leave a minimised window minimised, hence the restore.
    ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(window);
}

void EngineWindow::focusWindow(void *context)
{
    HWND window = static_cast<EngineWindow *>(context)->handle();
    if (!window)
        return;
    SetForegroundWindow(window);
    SetActiveWindow(window); // the activation hands the keyboard focus to the view
}

int EngineWindow::isWindowVisible(void *context)
{
    HWND window = static_cast<EngineWindow *>(context)->handle();
    return window && IsWindowVisible(window) ? 1 : 0;
}

void EngineWindow::setWindowSize(void *context, int width, int height)
{
    auto *self = static_cast<EngineWindow *>(context);
    if (!self->handle() || width <= 0 || height <= 0)
        return;
    // Raises each side to the minimum while still logical, then scales: 200x100 with a 400x300
    // minimum becomes 400x300, or 500x375 pixels at 120 DPI.
    width = width < self->m_minimumSize.width ? self->m_minimumSize.width : width;
    height = height < self->m_minimumSize.height ? self->m_minimumSize.height : height;
    const double factor = self->scaleFactor();
    SetWindowPos(self->handle(), nullptr, 0, 0, static_cast<int>(width * factor), static_cast<int>(height * factor),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void EngineWindow::setMinimumSize(void *context, int width, int height)
{
    auto *self = static_cast<EngineWindow *>(context);
    // Zero or less means no limit on that side. Stored before the handle is checked, so a minimum
    // set without a window still holds later.
    self->m_minimumSize = {width > 0 ? width : 0, height > 0 ? height : 0};
    RECT frame{};
    if (!self->handle() || !GetWindowRect(self->handle(), &frame))
        return;
    // Grows a window that is smaller now.
    const double factor = self->scaleFactor();
    const int currentWidth = static_cast<int>((frame.right - frame.left) / factor);
    const int currentHeight = static_cast<int>((frame.bottom - frame.top) / factor);
    // setWindowSize raises only the side that is short: 800x200 under a 400x300 minimum becomes
    // 800x300.
    if (currentWidth < self->m_minimumSize.width || currentHeight < self->m_minimumSize.height)
        setWindowSize(context, currentWidth, currentHeight);
}

void EngineWindow::centerWindow(void *context)
{
    HWND window = static_cast<EngineWindow *>(context)->handle();
    RECT frame{};
    if (!window || !GetWindowRect(window, &frame))
        return;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor))
        return;
    const RECT &work = monitor.rcWork;
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    // Centres on the work area, which leaves out the taskbar. With a 1920x1040 area at 0,0 an
    // 800x500 window lands at 560,270.
    SetWindowPos(window, nullptr, work.left + (work.right - work.left - width) / 2,
                 work.top + (work.bottom - work.top - height) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// PostQuitMessage acts on the calling thread's queue, so the module must call this on the window's
// thread.
void EngineWindow::exitProcess(void *, int code)
{
    // The loop ends; the entry then destroys this window, which shuts the engine down.
    PostQuitMessage(code);
}
