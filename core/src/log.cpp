#include "log.h"

#include <atomic>
#include <cstdio>

namespace clash {

namespace {
std::atomic<int> g_level{int(LogLevel::Info)};
}

void setLogLevel(LogLevel level)
{
    g_level.store(int(level), std::memory_order_relaxed);
}

bool logEnabled(LogLevel level)
{
    return level != LogLevel::Silent && int(level) >= g_level.load(std::memory_order_relaxed);
}

void logLine(LogLevel level, const std::string &message)
{
    if (!logEnabled(level))
        return;
    // One write per line keeps lines from different threads whole.
    std::fprintf(stderr, "[core] %s: %s\n", logLevelName(level), message.c_str());
}

} // namespace clash
