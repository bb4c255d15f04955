// The host's command-line handling, cross-built and run under wine.
#include "utils.h"
#include "win32_window.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The two tallies decide the exit code, so a failed check is recorded and the run carries on to
// the later ones.
int g_passed = 0;
int g_failed = 0;

void check(const char *what, bool ok)
{
    std::printf("%s %s\n", ok ? "PASS" : "FAIL", what);
    (ok ? g_passed : g_failed)++;
}

} // namespace

int main()
{
    // 中 and 文 take three bytes each, é two, and the rocket, a surrogate pair in UTF-16, four.
    check("UTF-16 to UTF-8", utf8FromUtf16(L"\u4E2D\u6587 caf\u00E9 \U0001F680") ==
                                 "\xE4\xB8\xAD\xE6\x96\x87 caf\xC3\xA9 \xF0\x9F\x9A\x80");
    check("lone surrogate gives the empty text", utf8FromUtf16(L"a\xD800z").empty());
    check("empty stays empty", utf8FromUtf16(L"").empty() && utf8FromUtf16(nullptr).empty());

    // The escaped quote in a\"q is a literal quote and splits nothing. The lone \xDC00 spoils its
    // own argument alone, which stays in the list as empty text, so the arguments after it keep
    // their positions.
    const std::vector<std::string> split = splitCommandLine(
        L"\"C:\\Program Files\\tavren pro.exe\" plain \"two words\" a\\\"q \"x\xDC00y\" \u65E5\u672C");
    const std::vector<std::string> expected{"plain", "two words", "a\"q", "", "\xE6\x97\xA5\xE6\x9C\xAC"};
    check("split the shell's way, program name skipped, bad argument empty", split == expected);
    check("no arguments", splitCommandLine(L"\"C:\\tavren pro.exe\"").empty());

    // The live-window count and the class registrar.
    const auto classRegistered = [] {
        // GetClassInfoW returns zero for a name that is not registered, so the filled structure
        // itself is not read.
        WNDCLASSW info;
        return GetClassInfoW(GetModuleHandleW(nullptr), L"TAVREN_PRO_WINDOW", &info) != 0;
    };
    {
        Win32Window first;
        check("constructor counts the window", Win32Window::liveWindowCount() == 1);
        check("open creates the window",
              first.open(L"probe", {10, 10}, {320, 240}) && IsWindow(first.handle()));
        check("the class is registered once a window opened", classRegistered());
        {
            Win32Window second;
            check("two live windows", Win32Window::liveWindowCount() == 2);
        }
        check("destructor uncounts the window", Win32Window::liveWindowCount() == 1);
        // The handle is copied first because close() clears the one the object holds.
        HWND window = first.handle();
        first.close();
        check("close destroys the window", !IsWindow(window) && first.handle() == nullptr);
        // Closing leaves the object counted, and the class goes when the count reaches zero, not
        // when a window closes.
        check("the class stays while a window object lives", classRegistered());
        check("open again after close",
              first.open(L"probe", {10, 10}, {320, 240}) && IsWindow(first.handle()));
    }
    check("no live window left", Win32Window::liveWindowCount() == 0);
    // Leaving the block above destroyed the last object, which brought the count to zero.
    check("the class is unregistered with the last window object", !classRegistered());

    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed ? 1 : 0;
}
