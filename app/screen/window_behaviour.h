#pragma once

#include <QCoroTask>

#include <functional>

namespace tavren {

// The close button's action on the screens that live in the tray: hide the window, or minimise
// it where the desktop shows no tray that could bring it back.
QCoro::Task<> hideWindowToTray();

// Whether a Control key is held right now; tests replace it.
bool isControlHeld();
void overrideControlHeld(std::function<bool()> check);

} // namespace tavren
