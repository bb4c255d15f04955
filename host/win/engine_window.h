// The top-level window that hosts the engine's view as its only child.
#pragma once

#include "engine.h"
#include "win32_window.h"

#include <memory>

class EngineWindow : public Win32Window {
public:
    explicit EngineWindow(const EngineProject &project);
    ~EngineWindow() override;

protected:
    LRESULT handleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
    bool handleCreated() override;
    void handleDestroyed() override;

private:
    // The services the module's window facility acts through (context: this window).
    static void setPreventClose(void *context, int prevent);
    static void showWindow(void *context, int show);
    static void focusWindow(void *context);
    static int isWindowVisible(void *context);
    static void setWindowSize(void *context, int width, int height);
    static void setMinimumSize(void *context, int width, int height);
    static void centerWindow(void *context);
    static void exitProcess(void *context, int code);
    double scaleFactor() const;

    EngineProject m_project;
    std::unique_ptr<ViewController> m_viewController;
    TavrenHostServices m_services{};
    bool m_preventClose = false;
    Size m_minimumSize{0, 0}; // logical pixels
};
