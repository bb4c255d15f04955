// Core log lines go to standard error, filtered by the configuration's log-level.
#pragma once

#include "config.h"

#include <string>

namespace clash {

void setLogLevel(LogLevel level);
bool logEnabled(LogLevel level);
void logLine(LogLevel level, const std::string &message);

} // namespace clash
