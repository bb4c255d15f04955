#include "engine_window.h"

namespace {

// Registers the native plug-ins in their fixed order, each with its own registrar.
void registerPlugins(ViewController &controller)
{
#define TAVREN_REGISTER_PLUGIN(name, entry)                                                                  \
    if (TavrenPluginRegisterFn fn = Engine::pluginEntry(#entry))                                             \
        fn(controller.registrarForPlugin(name));
    TAVREN_PLUGINS(TAVREN_REGISTER_PLUGIN)
#undef TAVREN_REGISTER_PLUGIN
}

} // namespace

EngineWindow::EngineWindow(const EngineProject &project) : m_project(project) {}

EngineWindow::~EngineWindow() = default;

bool EngineWindow::handleCreated()
{
    if (!Win32Window::handleCreated())
        return false;
    const RECT frame = getClientArea();
    m_viewController = ViewController::create(frame.right - frame.left, frame.bottom - frame.top, m_project);
    if (!m_viewController || !m_viewController->engine() || !m_viewController->view())
        return false;
    registerPlugins(*m_viewController);
    attachContent(m_viewController->viewWindow());
    return true;
}

void EngineWindow::handleDestroyed()
{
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
    return Win32Window::handleMessage(window, message, wparam, lparam);
}
