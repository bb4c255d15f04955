#pragma once

#include "platform/tray.h"
#include "platform/window_manager.h"

#include <QCoroTask>

#include <functional>

namespace tavren {

// The close button's action on the screens that live in the tray: hide the window, or minimise
// it where the desktop shows no tray that could bring it back.
QCoro::Task<> hideWindowToTray();

// Whether a Control key is held right now (the environment's answer when it has one).
bool isControlHeld();

// The window and tray answers that the login page and the main screen share: the close button
// hides the window to the tray, a click on the icon shows the window (with Control held, the
// menu). Each screen adds its own answer to the menu's items.
class ShellListener : public WindowListener, public TrayListener {
public:
    ~ShellListener() override;

    void onWindowClose() override;
    void onTrayIconMouseDown() override;

protected:
    // First show, on the desktop: the screen starts to listen. It stops at its disposal, on the
    // facilities it was added to, whatever is installed by then.
    void listen();
    // The same once `screen` is first shown: a screen made ahead, out of sight (during the
    // splash), leaves the window's close and the tray's click to what the splash does with them.
    void listenWhenShown(QObject *screen);

private:
    WindowManager *m_window = nullptr;
    Tray *m_tray = nullptr;
};

} // namespace tavren
