// Console and command line of the host process.
#pragma once

#include <string>
#include <vector>

// Attaches to the parent's console, or under a debugger opens a console of its own.
void attachConsoleForOutput();

// UTF-16 to UTF-8; invalid UTF-16 (such as a lone surrogate) gives the empty text.
std::string utf8FromUtf16(const wchar_t *text);

// A command line split the shell's way, program name skipped, each argument in UTF-8.
std::vector<std::string> splitCommandLine(const wchar_t *commandLine);
// The same for this process's command line.
std::vector<std::string> commandLineArguments();
