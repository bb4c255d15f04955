/* The current user's Run key, read only. Plain C so it cross-builds and runs under wine. */
#ifndef TAVREN_AUTOSTART_WIN_H
#define TAVREN_AUTOSTART_WIN_H

#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sets *enabled to 1 when "Software\Microsoft\Windows\CurrentVersion\Run" holds a text value
 * named `name` whose data equals `exe_path` exactly, else 0. Returns 0, or the Windows error
 * of opening the key. A missing key is no error: nothing starts from it. */
long tavren_autostart_run_value_matches(const wchar_t *name, const wchar_t *exe_path, int *enabled);

#ifdef __cplusplus
}
#endif

#endif
