#pragma once

#include <optional>

namespace tavren {

// True on Windows, macOS and Linux. Tests override it so the other branches run here too.
bool isDesktop();
void overrideIsDesktop(std::optional<bool> value);

} // namespace tavren
