/*
 * Gives the host its console output and its arguments as UTF-8. commandLineArguments feeds the
 * process's own command line to splitCommandLine, which converts each argument through
 * utf8FromUtf16. Console setup is separate and tries the parent's console first.
 */
#include "utils.h"

#include "engine.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <io.h>
#include <iostream>

namespace {

void createConsole()
{
    // AllocConsole fails when the process already has a console, and the streams are then left as
    // they are.
    if (!AllocConsole())
        return;
    FILE *unused = nullptr;
    if (freopen_s(&unused, "CONOUT$", "w", stdout) != 0)
        _dup2(_fileno(stdout), 1);
    if (freopen_s(&unused, "CONOUT$", "w", stderr) != 0)
        _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
    Engine::resyncOutputStreams();
}

} // namespace

void attachConsoleForOutput()
{
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent())
        createConsole();
}

std::string utf8FromUtf16(const wchar_t *text)
{
    if (!text)
        return {};
    // A length of -1 makes the size include the terminating zero: "café" gives 5 bytes plus 1, so
    // 6.
    const int size =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
    // Zero means the conversion failed, one means just the terminator.
    if (size <= 1)
        return {};
    std::string out(static_cast<size_t>(size), '\0');
    const int written =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out.data(), size, nullptr, nullptr);
    if (written != size)
        return {};
    out.resize(static_cast<size_t>(size - 1));
    return out;
}

std::vector<std::string> splitCommandLine(const wchar_t *commandLine)
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(commandLine, &argc);
    if (!argv)
        return {};
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.push_back(utf8FromUtf16(argv[i]));
    // The array and its strings are one block, so a single LocalFree releases them.
    LocalFree(argv);
    return arguments;
}

std::vector<std::string> commandLineArguments()
{
    return splitCommandLine(GetCommandLineW());
}
