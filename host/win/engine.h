// The UI engine as the host sees it: the application module, loaded from the project's
// ahead-of-time library, driven through the module's exported C functions.
#pragma once

#include "host_interface.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

// Built once at start from the project folder (relative paths are resolved by the engine
// against the executable's directory).
struct EngineProject {
    explicit EngineProject(const std::wstring &folder);

    std::wstring assetsPath;
    std::wstring icuDataPath;
    std::wstring aotLibraryPath;
    std::string entryPoint;
    std::vector<std::string> entryArguments;
};

// The folder next to the executable that holds the module and its assets.
inline constexpr wchar_t kProjectFolder[] = L"data";

class ViewController {
public:
    ~ViewController();
    ViewController(const ViewController &) = delete;
    ViewController &operator=(const ViewController &) = delete;

    // Creates the engine, hands it the host's services, then creates the view controller; null
    // (with the line on standard error when the view controller was not created) on failure.
    static std::unique_ptr<ViewController> create(int width, int height, const EngineProject &project,
                                                  const TavrenHostServices *services = nullptr);

    TavrenEngine *engine() const;
    TavrenView *view() const;
    HWND viewWindow() const;
    // True when the engine handled the message; *result then holds its answer.
    bool handleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT *result);
    void reloadSystemFonts();
    TavrenPluginRegistrar *registrarForPlugin(const char *name);

private:
    explicit ViewController(TavrenViewController *controller);
    TavrenViewController *m_controller;
};

// Whether the arguments start a helper process (guardian, web view window), which gets no window.
bool isHelperArguments(const std::vector<std::string> &arguments);

namespace Engine {
// Runs a helper process in the engine without a window; its exit code (1 when the engine cannot).
int runHelper(const EngineProject &project);
// Missing module or function: 96.
UINT dpiForMonitor(HMONITOR monitor);
void resyncOutputStreams();
// The module's registration entry of a plug-in, or null.
TavrenPluginRegisterFn pluginEntry(const char *symbol);
} // namespace Engine
