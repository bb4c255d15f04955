#pragma once

#include <optional>

namespace tavren {

// True on Windows, macOS and Linux. A test's AppEnvironment decides, so the other branches run
// here too.
bool isDesktop();

} // namespace tavren
