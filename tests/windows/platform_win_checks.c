/* The Windows platform code, cross-built with mingw-w64 and run under wine: WinINet proxy round
 * trip (read back from the registry), the Run key's edge cases, and the version block. */
#include "autostart_win.h"
#include "package_info_win.h"
#include "system_proxy_wininet.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>
#include <wininet.h>

/* Counted by check() and turned into the exit status by main(). */
static int failures = 0;

/* Reports and counts a failure but does not stop, so later checks still run after an earlier one
   has failed. */
static void check(const char *what, int ok)
{
    printf("%s %s\n", ok ? "PASS" : "FAIL", what);
    if (!ok)
        failures++;
}

static const wchar_t *kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
static const wchar_t *kRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

/* Registry text of Internet Settings, "" when absent. */
static void registry_text(const wchar_t *name, wchar_t *out, DWORD capacity)
{
    /* The registry call takes the size in bytes, not characters: a capacity of 512 gives 1024
       bytes with the 2-byte wchar_t of Windows. */
    DWORD size = capacity * sizeof(wchar_t);
    out[0] = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettings, name, RRF_RT_REG_SZ, NULL, out, &size) !=
        ERROR_SUCCESS)
        out[0] = 0;
}

/* Gives 0 both for a stored 0 and for a missing value, so the two can't be told apart by the
   caller. */
static DWORD registry_enable(void)
{
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettings, L"ProxyEnable", RRF_RT_REG_DWORD, NULL, &value,
                     &size) != ERROR_SUCCESS)
        return 0;
    return value;
}

/* Runs in a fixed order: write a user's proxy, take a snapshot, set ours, restore the snapshot,
   then let another change replace ours. Each step starts from the settings the one before it left,
   so the steps can't be reordered freely. */
static void system_proxy(void)
{
    const wchar_t *ours = L"http=127.0.0.1:7896;https=127.0.0.1:7896";
    tavren_wininet_settings user;
    tavren_wininet_settings saved;
    wchar_t text[512];

    /* The user's own proxy. */
    user.flags = PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY;
    /* The struct's string fields are not const, hence the casts on literals. For the same reason
       this struct is never passed to tavren_wininet_free, unlike the snapshot. */
    user.proxy_server = (wchar_t *)L"10.1.2.3:3128";
    user.proxy_bypass = (wchar_t *)L"corp.example;<local>";
    user.autoconfig_url = NULL;
    check("write the user's proxy", tavren_wininet_write(&user) == 0);

    /* Must come before ours is set, because this copy is what the restore below writes back. */
    check("snapshot", tavren_wininet_read(&saved) == 0);
    check("snapshot has the user's server",
          saved.proxy_server && wcscmp(saved.proxy_server, L"10.1.2.3:3128") == 0);
    check("snapshot has the proxy flag", (saved.flags & PROXY_TYPE_PROXY) != 0);
    check("not ours yet", !tavren_wininet_points_at(ours));

    check("set ours", tavren_wininet_set_proxy(ours) == 0);
    check("points at ours", tavren_wininet_points_at(ours));
    registry_text(L"ProxyServer", text, 512);
    check("registry ProxyServer is http and https only", wcscmp(text, ours) == 0);
    check("registry ProxyEnable is 1", registry_enable() == 1);

    check("restore", tavren_wininet_write(&saved) == 0);
    registry_text(L"ProxyServer", text, 512);
    check("registry ProxyServer is the user's again", wcscmp(text, L"10.1.2.3:3128") == 0);
    /* The user's proxy was on as well, so restoring it changes the server text but leaves the
       switch at 1. */
    check("registry ProxyEnable still 1", registry_enable() == 1);

    /* Someone else's change is not ours. */
    check("set ours again", tavren_wininet_set_proxy(ours) == 0);
    /* Only the server differs from the first write and the proxy flag stays set, so the next check
       depends on the address and not on a disabled proxy. */
    user.proxy_server = (wchar_t *)L"10.9.9.9:8080";
    check("someone else changes it", tavren_wininet_write(&user) == 0);
    check("no longer ours", !tavren_wininet_points_at(ours));

    check("switch off", tavren_wininet_switch_off() == 0);
    check("registry ProxyEnable 0 after switching off", registry_enable() == 0);
    tavren_wininet_free(&saved);
}

/* Only a Run value equal to the bare path counts as enabled. The same path in quotes or with
   arguments gives 0, and a missing value is a successful answer of 0, not an error. */
static void autostart(void)
{
    const wchar_t *name = L"tavren pro";
    const wchar_t *exe = L"C:\\Program Files\\tavren pro\\tavren pro.exe";
    struct {
        const char *what;
        const wchar_t *data; /* NULL: no value */
        int enabled;
    } cases[] = {
        {"Run value absent", NULL, 0},
        {"Run value is the path", L"C:\\Program Files\\tavren pro\\tavren pro.exe", 1},
        {"Run value is the path in quotes", L"\"C:\\Program Files\\tavren pro\\tavren pro.exe\"", 0},
        {"Run value has arguments", L"C:\\Program Files\\tavren pro\\tavren pro.exe --hidden", 0},
        {"Run value is another path", L"C:\\other\\tavren pro.exe", 0},
    };
    HKEY key = NULL;
    check("open the Run key", RegCreateKeyExW(HKEY_CURRENT_USER, kRun, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key,
                                              NULL) == ERROR_SUCCESS);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        /* Starts at neither 0 nor 1, so a call that leaves it unset can't match an expected
           result. */
        int enabled = -1;
        /* Removes the previous row's data, which the row without a value depends on. The result is
           ignored because there may be nothing to delete. */
        RegDeleteValueW(key, name);
        /* The byte count includes the terminating NUL: the 23 characters of C:\other\tavren
           pro.exe take (23 + 1) * 2 = 48 bytes. */
        if (cases[i].data)
            RegSetValueExW(key, name, 0, REG_SZ, (const BYTE *)cases[i].data,
                           (DWORD)((wcslen(cases[i].data) + 1) * sizeof(wchar_t)));
        check(cases[i].what,
              tavren_autostart_run_value_matches(name, exe, &enabled) == 0 && enabled == cases[i].enabled);
    }
    /* Leaves no test entry behind that would be run at the next sign-in. */
    RegDeleteValueW(key, name);
    RegCloseKey(key);
}

/* Compares each string exactly, so these entries have to be changed together with the version
   resource. */
static void version_block(void)
{
    static const struct {
        const wchar_t *key;
        const wchar_t *value;
    } entries[] = {
        {L"CompanyName", L"com.morvent"},
        {L"FileDescription", L"tavrenpro"},
        {L"FileVersion", L"1.0.0"},
        {L"InternalName", L"tavrenpro"},
        {L"OriginalFilename", L"tavren pro.exe"},
        {L"ProductName", L"tavren pro"},
        {L"ProductVersion", L"1.0.0"},
    };
    wchar_t text[256];
    for (size_t i = 0; i < sizeof entries / sizeof entries[0]; ++i) {
        char what[128];
        snprintf(what, sizeof what, "version block %ls", entries[i].key);
        check(what, tavren_version_string(NULL, entries[i].key, text, 256) == 0 &&
                        wcscmp(text, entries[i].value) == 0);
    }
    /* A string that is not in the block must be reported by a nonzero return; the text buffer is
       not looked at. */
    check("version block has no Comments", tavren_version_string(NULL, L"Comments", text, 256) != 0);
}

int main(void)
{
    system_proxy();
    autostart();
    version_block();
    printf("%d failed\n", failures);
    /* Any number of failures gives the status 1, and the exact count is in the line printed above. */
    return failures ? 1 : 0;
}
