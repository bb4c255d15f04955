// A top-level window with DPI-aware creation and an optional single child content window.
#pragma once

#include <windows.h>

#include <string>

class Win32Window {
public:
    struct Point {
        int x;
        int y;
    };
    struct Size {
        int width;
        int height;
    };

    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window &) = delete;
    Win32Window &operator=(const Win32Window &) = delete;

    // Creates and shows the window; origin and size in logical pixels (96 DPI). False when no
    // window was created or handleCreated refused.
    bool open(const std::wstring &title, Point origin, Size size);
    void close();
    void attachContent(HWND child);
    RECT getClientArea() const;
    void setQuitWhenClosed(bool flag);
    HWND handle() const { return m_window; }

    // Live Win32Window objects in this process.
    static int liveWindowCount();

protected:
    virtual LRESULT handleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    virtual bool handleCreated();
    virtual void handleDestroyed();

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    HWND m_window = nullptr;
    HWND m_childContent = nullptr;
    bool m_quitWhenClosed = false;
};
