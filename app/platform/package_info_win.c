/*
 * Reads one text from an executable's version block: the block is loaded into a heap buffer, and
 * its first translation supplies the language and code page that complete the entry's path.
 */
#include "package_info_win.h"

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int tavren_version_string(const wchar_t *module_path, const wchar_t *key, wchar_t *out, size_t capacity)
{
    wchar_t own_path[MAX_PATH];
    DWORD ignored = 0;
    DWORD size;
    void *block;
    struct {
        WORD language;
        WORD codepage;
    } *translation = NULL;
    UINT length = 0;
    wchar_t query[128];
    wchar_t *text = NULL;
    int result = 1;

    if (!out || capacity == 0)
        return 1;
    out[0] = 0;
    if (!module_path) {
        DWORD n = GetModuleFileNameW(NULL, own_path, MAX_PATH);
        /* A result of MAX_PATH means the path was cut off, so it counts as a failure. */
        if (n == 0 || n >= MAX_PATH)
            return 1;
        module_path = own_path;
    }
    size = GetFileVersionInfoSizeW(module_path, &ignored);
    if (size == 0)
        return 1;
    block = malloc(size);
    if (!block)
        return 1;
    if (GetFileVersionInfoW(module_path, 0, size, block) &&
        VerQueryValueW(block, L"\\VarFileInfo\\Translation", (void **)&translation, &length) &&
        length >= sizeof *translation) {
        /* Language 0x0409 and code page 0x04b0 with key ProductName give
           \StringFileInfo\040904b0\ProductName. */
        _snwprintf(query, sizeof query / sizeof query[0], L"\\StringFileInfo\\%04x%04x\\%ls",
                   translation->language, translation->codepage, key);
        query[sizeof query / sizeof query[0] - 1] = 0;
        if (VerQueryValueW(block, query, (void **)&text, &length) && text && length > 0) {
            /* The text points into the block, so it is copied before the block is freed. */
            wcsncpy(out, text, capacity - 1);
            out[capacity - 1] = 0;
            result = 0;
        }
    }
    free(block);
    return result;
}
