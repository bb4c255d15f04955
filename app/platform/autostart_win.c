/*
 * Compares one text value of the current user's Run key with a path, sizing the buffer by a first
 * query and reading the data by a second.
 */
#include "autostart_win.h"

#include <stdlib.h>
#include <string.h>
#include <windows.h>

long tavren_autostart_run_value_matches(const wchar_t *name, const wchar_t *exe_path, int *enabled)
{
    HKEY key = NULL;
    DWORD type = 0;
    DWORD size = 0;
    wchar_t *data = NULL;
    LONG status;

    *enabled = 0;
    status = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                           KEY_READ, &key);
    if (status == ERROR_FILE_NOT_FOUND)
        return 0;
    if (status != ERROR_SUCCESS)
        return status;

    status = RegQueryValueExW(key, name, NULL, &type, NULL, &size);
    /* A missing or non-text value leaves *enabled at 0 and still returns 0. */
    if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
        /* One spare character: registry text need not end with a terminator. */
        data = (wchar_t *)calloc(size / sizeof(wchar_t) + 2, sizeof(wchar_t));
        /* The size is in bytes: 18 bytes give 9 + 2 zeroed characters, so wcscmp finds an end. */
        if (data && RegQueryValueExW(key, name, NULL, &type, (LPBYTE)data, &size) == ERROR_SUCCESS)
            *enabled = wcscmp(data, exe_path) == 0;
        free(data);
    }
    RegCloseKey(key);
    return 0;
}
