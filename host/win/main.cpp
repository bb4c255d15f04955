// The Windows host: opens the window, starts the engine with the application module and runs
// the message loop until the window is destroyed.
#include "engine.h"
#include "engine_window.h"
#include "utils.h"

#include <windows.h>

#include <objbase.h>

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t *, int)
{
    attachConsoleForOutput();
    // Plug-ins that use COM expect a single-threaded apartment on this thread.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    EngineProject project(kProjectFolder);
    project.entryArguments = commandLineArguments();
    // A helper process of the client (guardian, web view window) shows no window of ours.
    if (isHelperArguments(project.entryArguments)) {
        const int code = Engine::runHelper(project);
        CoUninitialize();
        return code;
    }

    EngineWindow window(project);
    if (!window.open(L"tavren pro", Win32Window::Point{10, 10}, Win32Window::Size{1280, 720}))
        return EXIT_FAILURE;
    window.setQuitWhenClosed(true);

    MSG message{};
    BOOL got = FALSE;
    while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    CoUninitialize();
    // The quit message's code: 0 when the window was destroyed, the module's own when it ended us.
    return got == 0 ? static_cast<int>(message.wParam) : EXIT_SUCCESS;
}
