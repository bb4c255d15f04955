/* Texts of an executable's version block. Plain C so it cross-builds and runs under wine. */
#ifndef TAVREN_PACKAGE_INFO_WIN_H
#define TAVREN_PACKAGE_INFO_WIN_H

#include <stddef.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the string entry `key` ("ProductName", "ProductVersion", ...) of the version block of
 * `module_path` (NULL: the running executable) into `out` (capacity in characters). Takes the
 * block's first translation. Returns 0, or nonzero when the file has no such entry. */
int tavren_version_string(const wchar_t *module_path, const wchar_t *key, wchar_t *out, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif
