/*
 * Loads the version resource of the running executable into a heap buffer and copies three of its
 * strings out as UTF-8. The string table is chosen first, because each lookup path contains its
 * name. The looked-up values point into the buffer, so it is freed only after the last copy.
 */
#include "version_block_win.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void copy_utf8(const wchar_t *text, char *out, size_t size)
{
    out[0] = '\0';
    if (!text)
        return;
    /* The length -1 converts up to and including the terminator. A text that does not fit makes
       the call return 0, so the result is empty rather than cut short. */
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out, (int)size, NULL, NULL) == 0)
        out[0] = '\0';
}

/* The string table of the first language and code page the block lists; 040904B0 (US English,
 * UTF-16) when it lists none. */
static void query(void *data, const wchar_t *table, const wchar_t *key, char *out, size_t size)
{
    wchar_t path[128];
    wchar_t *value = NULL;
    UINT length = 0;
    _snwprintf(path, sizeof path / sizeof path[0], L"\\StringFileInfo\\%ls\\%ls", table, key);
    /* _snwprintf writes no terminator when the text fills the buffer, so the last element is set
       by hand. */
    path[sizeof path / sizeof path[0] - 1] = L'\0';
    if (VerQueryValueW(data, path, (void **)&value, &length) && length > 0)
        copy_utf8(value, out, size);
    else
        out[0] = '\0';
}

unsigned long tavren_read_version_block(TavrenVersionBlock *out)
{
    wchar_t module[MAX_PATH * 4];
    DWORD handle = 0;
    DWORD size;
    void *data;
    struct {
        WORD language;
        WORD codepage;
    } *translations = NULL;
    UINT translations_size = 0;
    wchar_t table[16];
    unsigned long error;

    /* Clears the texts first, so that each error return below leaves them empty. */
    memset(out, 0, sizeof *out);
    if (GetModuleFileNameW(NULL, module, sizeof module / sizeof module[0]) == 0)
        return GetLastError();
    size = GetFileVersionInfoSizeW(module, &handle);
    if (size == 0)
        return GetLastError();
    data = malloc(size);
    if (!data)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (!GetFileVersionInfoW(module, 0, size, data)) {
        /* Saved before free, which may change the thread's last error. */
        error = GetLastError();
        free(data);
        return error;
    }
    /* Needs at least one whole language and code page pair. A first pair of 0x0407 and 0x04b0
       gives the table name "040704b0". */
    if (VerQueryValueW(data, L"\\VarFileInfo\\Translation", (void **)&translations, &translations_size) &&
        translations_size >= sizeof *translations)
        _snwprintf(table, sizeof table / sizeof table[0], L"%04x%04x", translations[0].language,
                   translations[0].codepage);
    else
        wcscpy(table, L"040904b0");
    table[sizeof table / sizeof table[0] - 1] = L'\0';
    query(data, table, L"ProductName", out->product_name, sizeof out->product_name);
    query(data, table, L"ProductVersion", out->product_version, sizeof out->product_version);
    query(data, table, L"InternalName", out->internal_name, sizeof out->internal_name);
    free(data);
    return 0;
}
