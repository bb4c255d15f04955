// A stand-in engine for the host's tests: it exports the module's C interface, records every
// call in the file named by TAVREN_TEST_ENGINE_LOG and, once its view is attached, drives the
// host window through a DPI change, a resize, a font change, an engine-handled message and an
// activation, then closes it. TAVREN_TEST_ENGINE_FAIL=view makes the view controller fail.
// TAVREN_TEST_ENGINE_SCENARIO=window drives the window through the host's services instead
// (prevent-close, a refused close, size, centre, hide) and ends with the host's exit call.
#include "host_interface.h"
#include "version_block_win.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

struct TavrenEngine {
    int unused;
};
struct TavrenView {
    HWND window;
};
// Holds the view by value, so a view pointer given to the host is valid until this struct is
// deleted. The engine is owned too and deleted with the controller.
struct TavrenViewController {
    TavrenEngine *engine;
    TavrenView view;
};
struct TavrenPluginRegistrar {
    char name[64];
};

namespace {

// kRunScenario and kAfterClose are posted to the view's own window; kEngineHandles is sent to the
// host's window to test the way an answer travels back.
constexpr UINT kRunScenario = WM_APP + 1;
constexpr UINT kEngineHandles = WM_APP + 2;
constexpr UINT kAfterClose = WM_APP + 3;
constexpr wchar_t kViewClass[] = L"TavrenTestView";

// Handed out in order and never returned, so a registrar pointer stays valid as long as the module
// is loaded.
TavrenPluginRegistrar g_registrars[TAVREN_PLUGIN_COUNT];
TavrenHostServices g_host{};
bool g_hasHost = false;
int g_registrarCount = 0;

// Takes printf arguments and adds the newline. The file is opened and closed for each line, so
// earlier lines are not lost in a buffer if the process dies later; binary mode keeps the line end
// one byte. Without the variable nothing is recorded.
void record(const char *format, ...)
{
    const char *path = std::getenv("TAVREN_TEST_ENGINE_LOG");
    if (!path)
        return;
    FILE *file = std::fopen(path, "ab");
    if (!file)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    std::fputc('\n', file);
    std::fclose(file);
}

// Keeps spaces and non-ASCII bytes from upsetting a log line: "a b" gives 612062, and an empty
// text gives "-" so that the field is never blank. Bytes are read unsigned, since a negative char
// would index outside the digits.
std::string hex(const char *text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        out += digits[*p >> 4];
        out += digits[*p & 15];
    }
    return out.empty() ? "-" : out;
}

void recordRect(const char *what, HWND window)
{
    RECT r{};
    GetWindowRect(window, &r);
    record("%s %ld %ld %ld %ld", what, r.left, r.top, r.right - r.left, r.bottom - r.top);
}

bool childFillsClient(HWND child, HWND parent)
{
    RECT client{};
    RECT inner{};
    GetClientRect(parent, &client);
    GetWindowRect(child, &inner);
    // A RECT is mapped as two points from screen to the parent's client coordinates. The client
    // rectangle starts at 0,0, so equality needs the right position as well as the right size.
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT *>(&inner), 2);
    record("child %ld %ld %ld %ld client %ld %ld", inner.left, inner.top, inner.right - inner.left,
           inner.bottom - inner.top, client.right - client.left, client.bottom - client.top);
    return EqualRect(&client, &inner);
}

// Runs inside the view's window procedure. Sent messages return only after the host has dealt with
// them, so the log keeps the order of the steps. The view must be attached by now: until then its
// parent is not the host's window.
void runScenario(HWND view)
{
    HWND top = GetAncestor(view, GA_PARENT);
    recordRect("window", top);
    // Resources: the class icon is icon 101 of the executable; the manifest's DPI awareness.
    record("class-icon %s",
           GetClassLongPtrW(top, GCLP_HICON) && LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101))
               ? "present"
               : "missing");
    record("dpi-awareness %d",
           static_cast<int>(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext())));
    record("attached %s", childFillsClient(view, top) ? "fills-client" : "wrong-size");
    record("focus %s", GetFocus() == view ? "view" : "elsewhere");

    // The system suggests a rectangle for the new DPI; the window must take it.
    RECT suggested{100, 80, 100 + 1000, 80 + 700};
    // 120 DPI is 125 percent of 96. A host that takes the suggestion logs dpi-changed 100 80 1000
    // 700.
    SendMessageW(top, WM_DPICHANGED, MAKEWPARAM(120, 120), reinterpret_cast<LPARAM>(&suggested));
    recordRect("dpi-changed", top);

    SetWindowPos(top, nullptr, 0, 0, 900, 640, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    record("resized %s", childFillsClient(view, top) ? "fills-client" : "wrong-size");

    // The engine declines this message, so the host goes on to ask for a font reload, which is
    // logged as reload-fonts.
    SendMessageW(top, WM_FONTCHANGE, 0, 0);
    // The engine's handler answers 42, so the log shows 42 when the host returns that result
    // unchanged.
    record("handled-result %ld", static_cast<long>(SendMessageW(top, kEngineHandles, 0, 0)));

    // Focus is cleared first, so finding it on the view afterwards shows that the activation put
    // it there.
    SetFocus(nullptr);
    SendMessageW(top, WM_ACTIVATE, WA_ACTIVE, 0);
    record("activate focus %s", GetFocus() == view ? "view" : "elsewhere");

    // Posted, not sent: the close can destroy the view, which must not happen while its procedure
    // is still running this scenario.
    PostMessageW(top, WM_CLOSE, 0, 0);
}

bool windowScenario()
{
    const char *scenario = std::getenv("TAVREN_TEST_ENGINE_SCENARIO");
    return scenario && std::strcmp(scenario, "window") == 0;
}

// The module's window facility as the host's services carry it out.
void runWindowScenario(HWND view)
{
    HWND top = GetAncestor(view, GA_PARENT);
    record("host-services %s", g_hasHost ? "present" : "missing");
    if (g_hasHost)
        g_host.set_prevent_close(g_host.context, 1);
    // The close button: forwarded to the engine, refused while prevent-close is on.
    PostMessageW(top, WM_CLOSE, 0, 0);
    // Queued behind the close on the same thread, so afterClose looks at the window once the close
    // has been dealt with.
    PostMessageW(view, kAfterClose, 0, 0);
}

void afterClose(HWND view)
{
    HWND top = GetAncestor(view, GA_PARENT);
    record("after-close window %s", IsWindow(top) && IsWindowVisible(top) ? "visible" : "gone");
    if (!g_hasHost) {
        record("no host services: nothing more to do");
        PostMessageW(top, WM_CLOSE, 0, 0);
        return;
    }
    g_host.set_minimum_size(g_host.context, 400, 300);
    g_host.set_window_size(g_host.context, 800, 500);
    recordRect("sized", top);
    // Below the minimum on both sides, so the host raises it to 400x300; at 120 DPI the log shows
    // 500 by 375.
    g_host.set_window_size(g_host.context, 200, 100);
    recordRect("below-minimum", top);
    g_host.set_window_size(g_host.context, 800, 500);
    g_host.center_window(g_host.context);
    RECT r{};
    GetWindowRect(top, &r);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(top, MONITOR_DEFAULTTONEAREST), &monitor);
    const RECT &work = monitor.rcWork;
    // Each difference compares two opposite margins. One pixel is allowed for halving an odd
    // remainder: 1121 spare pixels split into 560 and 561, a difference of -1.
    const long dx = (r.left - work.left) - (work.right - r.right);
    const long dy = (r.top - work.top) - (work.bottom - r.bottom);
    record("centered %s", dx >= -1 && dx <= 1 && dy >= -1 && dy <= 1 ? "yes" : "no");
    g_host.show_window(g_host.context, 0);
    // Pairs the system's answer with the host's own, so a wrong service shows as two different
    // digits.
    record("hidden visible=%d reported=%d", IsWindowVisible(top) ? 1 : 0, g_host.is_window_visible(g_host.context));
    g_host.show_window(g_host.context, 1);
    record("shown visible=%d reported=%d", IsWindowVisible(top) ? 1 : 0, g_host.is_window_visible(g_host.context));
    // The tray's exit: closing hides the window, then the module asks the host to end.
    g_host.show_window(g_host.context, 0);
    // The host only posts a quit message, so control comes back and the next line is still logged.
    g_host.exit_process(g_host.context, 0);
    record("exit requested");
}

LRESULT CALLBACK viewProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == kRunScenario) {
        if (windowScenario())
            runWindowScenario(window);
        else
            runScenario(window);
        return 0;
    }
    if (message == kAfterClose) {
        afterClose(window);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// Finds the library that contains viewProc, where GetModuleHandleW(nullptr) would give the
// executable. The reference count is left alone, so nothing has to be freed.
HMODULE thisModule()
{
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&viewProc), &module);
    return module;
}

// The host's top-level window as created (before the view is attached).
BOOL CALLBACK recordTopLevel(HWND window, LPARAM)
{
    wchar_t title[64] = L"";
    GetWindowTextW(window, title, 64);
    // A title of at most 63 UTF-16 units needs up to 189 bytes in UTF-8, so 256 is enough with the
    // terminator.
    char utf8[256] = "";
    WideCharToMultiByte(CP_UTF8, 0, title, -1, utf8, sizeof utf8, nullptr, nullptr);
    RECT r{};
    GetWindowRect(window, &r);
    record("top-level \"%s\" visible=%d %ld %ld %ld %ld", utf8, IsWindowVisible(window) ? 1 : 0, r.left,
           r.top, r.right - r.left, r.bottom - r.top);
    return TRUE;
}

void plugin(const char *entry, TavrenPluginRegistrar *registrar)
{
    record("plugin %s %s", entry, registrar ? registrar->name : "(none)");
}

} // namespace

extern "C" {

// The entry point and the arguments are logged in hex, the paths as they come.
// TAVREN_TEST_ENGINE_FAIL=engine makes creation fail after the log lines are written.
TAVREN_HOST_API TavrenEngine *tavren_engine_create(const TavrenEngineProject *project)
{
    record("engine-create assets=%s icu=%s aot=%s entry=%s argc=%d", project->assets_path,
           project->icu_data_path, project->aot_library_path, hex(project->entry_point).c_str(),
           project->entry_argc);
    for (int i = 0; i < project->entry_argc; ++i)
        record("arg %d %s", i, hex(project->entry_argv[i]).c_str());
    // What the module's package information reports on Windows.
    TavrenVersionBlock block;
    const unsigned long error = tavren_read_version_block(&block);
    record("package error=%lu name=%s version=%s internal=%s", error, block.product_name,
           block.product_version, block.internal_name);
    const char *fail = std::getenv("TAVREN_TEST_ENGINE_FAIL");
    if (fail && std::strcmp(fail, "engine") == 0)
        return nullptr;
    return new TavrenEngine{};
}

TAVREN_HOST_API TavrenViewController *tavren_view_controller_create(int width, int height,
                                                                    TavrenEngine *engine)
{
    record("view-controller-create %d %d", width, height);
    // Started without a console and without a debugger, the host must not have opened one.
    record("console %s", GetConsoleWindow() ? "present" : "none");
    EnumThreadWindows(GetCurrentThreadId(), recordTopLevel, 0);
    const char *fail = std::getenv("TAVREN_TEST_ENGINE_FAIL");
    if (fail && std::strcmp(fail, "view") == 0) {
        // The engine passes to this function, and the host releases nothing on failure, so it is
        // deleted here.
        delete engine;
        return nullptr;
    }
    WNDCLASSW viewClass{};
    viewClass.lpfnWndProc = viewProc;
    viewClass.hInstance = thisModule();
    viewClass.lpszClassName = kViewClass;
    RegisterClassW(&viewClass);
    HWND window = CreateWindowExW(0, kViewClass, L"", WS_POPUP, 0, 0, width, height, nullptr, nullptr,
                                  viewClass.hInstance, nullptr);
    // Runs once the host has attached the view and entered its message loop.
    PostMessageW(window, kRunScenario, 0, 0);
    return new TavrenViewController{engine, TavrenView{window}};
}

TAVREN_HOST_API TavrenEngine *tavren_view_controller_get_engine(TavrenViewController *controller)
{
    return controller->engine;
}

TAVREN_HOST_API TavrenView *tavren_view_controller_get_view(TavrenViewController *controller)
{
    // Null when the window could not be created, which makes the host's handleCreated fail.
    return controller->view.window ? &controller->view : nullptr;
}

TAVREN_HOST_API TavrenWindowHandle tavren_view_get_window(TavrenView *view)
{
    return reinterpret_cast<TavrenWindowHandle>(view->window);
}

TAVREN_HOST_API TavrenPluginRegistrar *tavren_engine_get_registrar(TavrenEngine *, const char *name)
{
    if (g_registrarCount == TAVREN_PLUGIN_COUNT)
        return nullptr;
    TavrenPluginRegistrar *registrar = &g_registrars[g_registrarCount++];
    std::snprintf(registrar->name, sizeof registrar->name, "%s", name);
    return registrar;
}

TAVREN_HOST_API int tavren_view_controller_handle_message(TavrenViewController *, TavrenWindowHandle,
                                                          unsigned int message, uintptr_t, intptr_t,
                                                          intptr_t *result)
{
    if (message == WM_CLOSE && windowScenario()) {
        record("close-forwarded");
        return 0; // the host decides by its prevent-close flag
    }
    if (message != kEngineHandles)
        return 0;
    *result = 42;
    return 1;
}

TAVREN_HOST_API void tavren_engine_set_host(TavrenEngine *, const TavrenHostServices *services)
{
    record("set-host %s", services && services->size >= sizeof(TavrenHostServices) ? "complete" : "short");
    // The copy would read past the end of a shorter table, so such a table is refused and the
    // scenario runs without services.
    if (services && services->size >= sizeof(TavrenHostServices)) {
        g_host = *services;
        g_hasHost = true;
    }
}

// A helper process: the host must not have opened a window for it.
TAVREN_HOST_API int tavren_engine_run_helper(TavrenEngine *engine)
{
    record("run-helper");
    EnumThreadWindows(GetCurrentThreadId(), recordTopLevel, 0);
    record("console %s", GetConsoleWindow() ? "present" : "none");
    // The helper call takes the engine over, so it is freed here. The exit code comes from
    // TAVREN_TEST_ENGINE_HELPER_EXIT; text that is not a number gives 0, like an unset variable.
    delete engine;
    const char *code = std::getenv("TAVREN_TEST_ENGINE_HELPER_EXIT");
    return code ? std::atoi(code) : 0;
}

TAVREN_HOST_API void tavren_engine_reload_system_fonts(TavrenEngine *)
{
    record("reload-fonts");
}

TAVREN_HOST_API unsigned int tavren_get_dpi_for_monitor(intptr_t monitor)
{
    using Fn = HRESULT(WINAPI *)(HMONITOR, int, UINT *, UINT *);
    UINT x = 96;
    UINT y = 96;
    // The function is looked up at run time; without it both values stay 96.
    if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
        if (auto fn =
                reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(shcore, "GetDpiForMonitor"))))
            fn(reinterpret_cast<HMONITOR>(monitor), 0 /* effective DPI */, &x, &y);
    }
    record("dpi-for-monitor %u", x);
    return x;
}

TAVREN_HOST_API void tavren_resync_output_streams(void)
{
    record("resync-output-streams");
}

TAVREN_HOST_API void tavren_view_controller_destroy(TavrenViewController *controller)
{
    record("view-controller-destroy");
    // The view's window may already be gone with its parent, hence the test.
    if (IsWindow(controller->view.window))
        DestroyWindow(controller->view.window);
    delete controller->engine;
    delete controller;
}

// Defines one exported function per entry of the same list the host walks, so each of its lookups
// finds a match here and leaves a plugin line in the log.
#define TAVREN_TEST_PLUGIN(name, entry)                                                                      \
    TAVREN_HOST_API void entry(TavrenPluginRegistrar *registrar)                                             \
    {                                                                                                        \
        plugin(#entry, registrar);                                                                           \
    }
TAVREN_PLUGINS(TAVREN_TEST_PLUGIN)
#undef TAVREN_TEST_PLUGIN
}
