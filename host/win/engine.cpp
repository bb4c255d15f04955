/*
 * Loads the application module from the project folder and passes the host's calls on to the C
 * functions it exports. The function table is filled on first use and kept for the life of the
 * process; callers test a pointer before using it, so a missing module or export ends in null,
 * false, 96, a failure code or no effect. ViewController::create makes the engine, hands over the
 * services and makes the controller, in that order, and the returned object owns the controller
 * handle. Helper processes share the engine creation but get no controller.
 */
#include "engine.h"

#include "utils.h"

#include <cstdio>
#include <cstdlib>

namespace {

// GetModuleFileNameW cuts a path that does not fit and returns the buffer size, so the buffer
// doubles until the length is smaller: 260, 520, 1040 characters and so on. The result has no
// trailing backslash and is empty when the call fails.
std::wstring executableDirectory()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// A colon as second character or a leading backslash marks the path as complete, and it comes back
// unchanged. Otherwise it is joined to the executable's folder, not the current directory:
// data\app.so beside C:\Apps\host.exe becomes C:\Apps\data\app.so.
std::wstring resolved(const std::wstring &path)
{
    if (path.size() > 1 && (path[1] == L':' || path[0] == L'\\'))
        return path;
    return executableDirectory() + L"\\" + path;
}

// The module's functions, resolved once; a missing module leaves them all null.
struct Api {
    HMODULE module = nullptr;
    TavrenEngineCreateFn engineCreate = nullptr;
    TavrenViewControllerCreateFn controllerCreate = nullptr;
    TavrenViewControllerGetEngineFn controllerEngine = nullptr;
    TavrenViewControllerGetViewFn controllerView = nullptr;
    TavrenViewGetWindowFn viewWindow = nullptr;
    TavrenEngineGetRegistrarFn registrar = nullptr;
    TavrenViewControllerHandleMessageFn handleMessage = nullptr;
    TavrenEngineReloadFontsFn reloadFonts = nullptr;
    TavrenGetDpiForMonitorFn dpiForMonitor = nullptr;
    TavrenResyncOutputStreamsFn resyncStreams = nullptr;
    TavrenViewControllerDestroyFn controllerDestroy = nullptr;
    TavrenEngineSetHostFn setHost = nullptr;
    TavrenEngineRunHelperFn runHelper = nullptr;
};

template <class F> void resolve(HMODULE module, F &fn, const char *name)
{
    fn = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

// The local static is initialised once, even when threads race for it. The module is never
// unloaded here, so the pointers stay valid until the process ends.
const Api &api()
{
    static const Api loaded = [] {
        Api a;
        // The library comes from kProjectFolder, whichever project a caller later passes to
        // createEngine. The path is made absolute because LOAD_WITH_ALTERED_SEARCH_PATH is only
        // defined for full paths.
        const EngineProject project(kProjectFolder);
        // The module's own libraries sit beside it in the project folder.
        a.module =
            LoadLibraryExW(resolved(project.aotLibraryPath).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!a.module)
            return a;
        resolve(a.module, a.engineCreate, TAVREN_ENGINE_CREATE);
        resolve(a.module, a.controllerCreate, TAVREN_VIEW_CONTROLLER_CREATE);
        resolve(a.module, a.controllerEngine, TAVREN_VIEW_CONTROLLER_GET_ENGINE);
        resolve(a.module, a.controllerView, TAVREN_VIEW_CONTROLLER_GET_VIEW);
        resolve(a.module, a.viewWindow, TAVREN_VIEW_GET_WINDOW);
        resolve(a.module, a.registrar, TAVREN_ENGINE_GET_REGISTRAR);
        resolve(a.module, a.handleMessage, TAVREN_VIEW_CONTROLLER_HANDLE_MESSAGE);
        resolve(a.module, a.reloadFonts, TAVREN_ENGINE_RELOAD_FONTS);
        resolve(a.module, a.dpiForMonitor, TAVREN_GET_DPI_FOR_MONITOR);
        resolve(a.module, a.resyncStreams, TAVREN_RESYNC_OUTPUT_STREAMS);
        resolve(a.module, a.controllerDestroy, TAVREN_VIEW_CONTROLLER_DESTROY);
        resolve(a.module, a.setHost, TAVREN_ENGINE_SET_HOST);
        resolve(a.module, a.runHelper, TAVREN_ENGINE_RUN_HELPER);
        return a;
    }();
    return loaded;
}

} // namespace

EngineProject::EngineProject(const std::wstring &folder)
    : assetsPath(folder + L"\\assets"), icuDataPath(folder + L"\\icudtl.dat"),
      aotLibraryPath(folder + L"\\app.so")
{
}

ViewController::ViewController(TavrenViewController *controller) : m_controller(controller) {}

// The table has no function that frees an engine alone, so destroying the controller is the only
// release the host performs.
ViewController::~ViewController()
{
    if (m_controller && api().controllerDestroy)
        api().controllerDestroy(m_controller);
}

namespace {
// The path strings and the pointer array are locals, so the pointers to them hold only until
// engineCreate returns. The result is null when the export is missing or the module refuses.
TavrenEngine *createEngine(const EngineProject &project)
{
    const Api &a = api();
    TavrenEngine *engine = nullptr;
    if (a.engineCreate) {
        const std::string assets = utf8FromUtf16(project.assetsPath.c_str());
        const std::string icu = utf8FromUtf16(project.icuDataPath.c_str());
        const std::string aot = utf8FromUtf16(project.aotLibraryPath.c_str());
        std::vector<const char *> argv;
        for (const auto &argument : project.entryArguments)
            argv.push_back(argument.c_str());
        // The closing null is not counted: two arguments give a count of 2 and three array
        // entries.
        argv.push_back(nullptr);
        const TavrenEngineProject properties{assets.c_str(),
                                             icu.c_str(),
                                             aot.c_str(),
                                             project.entryPoint.c_str(),
                                             static_cast<int>(project.entryArguments.size()),
                                             argv.data()};
        engine = a.engineCreate(&properties);
    }
    return engine;
}
} // namespace

std::unique_ptr<ViewController> ViewController::create(int width, int height, const EngineProject &project,
                                                       const TavrenHostServices *services)
{
    const Api &a = api();
    TavrenEngine *engine = createEngine(project);
    // Set before the controller exists, so the services are in place for anything the module does
    // while creating it.
    if (engine && services && a.setHost)
        a.setHost(engine, services);
    TavrenViewController *controller = nullptr;
    if (engine && a.controllerCreate)
        controller = a.controllerCreate(width, height, engine);
    if (!controller) {
        std::fputs("Failed to create view controller.\n", stderr);
        std::fflush(stderr);
        return nullptr;
    }
    return std::unique_ptr<ViewController>(new ViewController(controller));
}

TavrenEngine *ViewController::engine() const
{
    return api().controllerEngine ? api().controllerEngine(m_controller) : nullptr;
}

TavrenView *ViewController::view() const
{
    return api().controllerView ? api().controllerView(m_controller) : nullptr;
}

HWND ViewController::viewWindow() const
{
    TavrenView *v = view();
    if (!v || !api().viewWindow)
        return nullptr;
    return reinterpret_cast<HWND>(api().viewWindow(v));
}

bool ViewController::handleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                                              LRESULT *result)
{
    if (!api().handleMessage)
        return false;
    // The module writes its answer through the C type. *result is touched only when the message
    // was handled, so after false a caller can go on with its own handling.
    intptr_t answer = 0;
    if (!api().handleMessage(m_controller, reinterpret_cast<TavrenWindowHandle>(window), message, wparam,
                             lparam, &answer))
        return false;
    *result = answer;
    return true;
}

void ViewController::reloadSystemFonts()
{
    TavrenEngine *e = engine();
    if (e && api().reloadFonts)
        api().reloadFonts(e);
}

TavrenPluginRegistrar *ViewController::registrarForPlugin(const char *name)
{
    TavrenEngine *e = engine();
    return e && api().registrar ? api().registrar(e, name) : nullptr;
}

// Only the first argument counts; a helper word in second place, or an empty list, means a normal
// start.
bool isHelperArguments(const std::vector<std::string> &arguments)
{
    return !arguments.empty() &&
           (arguments.front() == TAVREN_HELPER_ARGUMENT_GUARDIAN || arguments.front() == TAVREN_HELPER_ARGUMENT_WEB_VIEW);
}

namespace Engine {

int runHelper(const EngineProject &project)
{
    // The export is tested first, so no engine is created that nothing would take over.
    TavrenEngine *engine = api().runHelper ? createEngine(project) : nullptr;
    if (!engine) {
        std::fputs("Failed to start the helper process.\n", stderr);
        std::fflush(stderr);
        return EXIT_FAILURE;
    }
    return api().runHelper(engine); // takes the engine over
}

UINT dpiForMonitor(HMONITOR monitor)
{
    return api().dpiForMonitor ? api().dpiForMonitor(reinterpret_cast<intptr_t>(monitor)) : 96;
}

void resyncOutputStreams()
{
    if (api().resyncStreams)
        api().resyncStreams();
}

TavrenPluginRegisterFn pluginEntry(const char *symbol)
{
    if (!api().module)
        return nullptr;
    return reinterpret_cast<TavrenPluginRegisterFn>(
        reinterpret_cast<void *>(GetProcAddress(api().module, symbol)));
}

} // namespace Engine
