/*
 * Opens a native top-level window and routes its messages back to the C++ object that owns it.
 * open passes the object's pointer to CreateWindowExW, windowProc stores it in the window's user
 * data on WM_NCCREATE, and later messages reach the virtual handleMessage through it. Constructors
 * and the destructor keep a process-wide count, and close drops the shared window class once that
 * count is zero. Destroying a window sends WM_DESTROY, which calls close again, so changes there
 * must allow for re-entry.
 */
#include "win32_window.h"

#include "engine.h"
#include "resource.h"

namespace {

constexpr wchar_t kWindowClassName[] = L"TAVREN_PRO_WINDOW";

int g_liveWindows = 0;

// Registers the window class once per process and unregisters it when the last window goes.
class WindowClassRegistrar {
public:
    static WindowClassRegistrar &instance()
    {
        static WindowClassRegistrar registrar;
        return registrar;
    }

    const wchar_t *className(WNDPROC procedure)
    {
        // While the class is registered, a later call ignores its procedure argument and just
        // returns the name.
        if (!m_registered) {
            WNDCLASSW windowClass{};
            windowClass.style = CS_HREDRAW | CS_VREDRAW;
            windowClass.lpfnWndProc = procedure;
            windowClass.hInstance = GetModuleHandleW(nullptr);
            windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
            windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(IDI_APP_ICON));
            // Without a background brush Windows does not erase the client area, so painting it is
            // left to the content.
            windowClass.hbrBackground = nullptr;
            windowClass.lpszMenuName = nullptr;
            windowClass.lpszClassName = kWindowClassName;
            RegisterClassW(&windowClass);
            m_registered = true;
        }
        return kWindowClassName;
    }

    void unregister()
    {
        UnregisterClassW(kWindowClassName, nullptr);
        // Clearing the flag lets the next open register the class again.
        m_registered = false;
    }

private:
    bool m_registered = false;
};

// The cast drops the fraction: at 120 DPI the factor is 1.25, so 320 becomes 400 and 10 becomes
// 12.
int scaled(int value, double factor)
{
    return static_cast<int>(value * factor);
}

// Older systems lack non-client DPI scaling; look it up so the program still starts there.
void enableNonClientDpiScaling(HWND window)
{
    HMODULE user32 = LoadLibraryA("User32.dll");
    if (!user32)
        return;
    using Fn = BOOL(WINAPI *)(HWND);
    auto enable =
        reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
    if (enable) {
        enable(window);
        FreeLibrary(user32);
    }
}

} // namespace

Win32Window::Win32Window()
{
    ++g_liveWindows;
}

Win32Window::~Win32Window()
{
    // The count must drop before close, which unregisters the class at zero; the other way round
    // the last object would leave it registered. A derived class is already gone here, so its
    // handleDestroyed override is not reached from this call.
    --g_liveWindows;
    close();
}

int Win32Window::liveWindowCount()
{
    return g_liveWindows;
}

bool Win32Window::open(const std::wstring &title, Point origin, Size size)
{
    // Opening again replaces the current window, so an object owns at most one.
    close();
    const wchar_t *windowClass = WindowClassRegistrar::instance().className(windowProc);

    const POINT target{origin.x, origin.y};
    HMONITOR monitor = MonitorFromPoint(target, MONITOR_DEFAULTTONEAREST);
    UINT dpi = Engine::dpiForMonitor(monitor);
    // An unknown DPI falls back to 96, which makes the factor 1.
    if (dpi == 0)
        dpi = 96;
    const double factor = dpi / 96.0;

    HWND window =
        CreateWindowExW(0, windowClass, title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                        scaled(origin.x, factor), scaled(origin.y, factor), scaled(size.width, factor),
                        scaled(size.height, factor), nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (!window)
        return false;
    // windowProc has already set m_window during creation, so an override of handleCreated can use
    // the handle.
    return handleCreated();
}

void Win32Window::close()
{
    // This runs even with no window open, and again when DestroyWindow below leads back here
    // through WM_DESTROY, so an override must tolerate repeated calls.
    handleDestroyed();
    if (m_window) {
        HWND window = m_window;
        // DestroyWindow sends WM_DESTROY before it returns. With the handle cleared first, the
        // nested close finds nothing to destroy.
        m_window = nullptr;
        DestroyWindow(window);
    }
    if (g_liveWindows == 0)
        WindowClassRegistrar::instance().unregister();
}

void Win32Window::attachContent(HWND child)
{
    m_childContent = child;
    // A window becomes a child only with the child style set before it is re-parented.
    const LONG_PTR style = GetWindowLongPtrW(child, GWL_STYLE);
    SetWindowLongPtrW(child, GWL_STYLE, (style & ~static_cast<LONG_PTR>(WS_POPUP)) | WS_CHILD);
    SetParent(child, m_window);
    const RECT frame = getClientArea();
    MoveWindow(child, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
    SetFocus(child);
}

RECT Win32Window::getClientArea() const
{
    RECT frame{};
    GetClientRect(m_window, &frame);
    return frame;
}

void Win32Window::setQuitWhenClosed(bool flag)
{
    m_quitWhenClosed = flag;
}

LRESULT CALLBACK Win32Window::windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_NCCREATE) {
        auto *create = reinterpret_cast<CREATESTRUCTW *>(lparam);
        auto *self = static_cast<Win32Window *>(create->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        // This call has its effect during WM_NCCREATE, before the frame is set up, so it cannot
        // wait until open returns.
        enableNonClientDpiScaling(window);
        self->m_window = window;
        return DefWindowProcW(window, message, wparam, lparam);
    }
    auto *self = reinterpret_cast<Win32Window *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Messages that arrive before WM_NCCREATE find no stored pointer and get the default handling.
    if (self)
        return self->handleMessage(window, message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::handleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_DESTROY:
        // The window is already being destroyed, so the handle is forgotten before close can
        // destroy it a second time.
        m_window = nullptr;
        close();
        // A close() made from code arrives here too, so with the flag set it also ends the message
        // loop.
        if (m_quitWhenClosed)
            PostQuitMessage(0);
        return 0;
    case WM_DPICHANGED: {
        // The suggested rectangle is already sized for the new DPI and needs no scaling here.
        const auto *suggested = reinterpret_cast<const RECT *>(lparam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SIZE: {
        if (m_childContent) {
            const RECT frame = getClientArea();
            MoveWindow(m_childContent, frame.left, frame.top, frame.right - frame.left,
                       frame.bottom - frame.top, TRUE);
        }
        return 0;
    }
    case WM_ACTIVATE:
        // Focus is passed on so that keyboard input reaches the content and not the frame.
        if (m_childContent)
            SetFocus(m_childContent);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(m_window, message, wparam, lparam);
}

bool Win32Window::handleCreated()
{
    return true;
}

void Win32Window::handleDestroyed() {}
