/*
 * Reads and writes the current user's LAN proxy settings through WinINet, treating flags, proxy
 * server, bypass list and autoconfig URL as one set. A read hands out malloc'd copies that the
 * caller releases with tavren_wininet_free(), while a write only borrows its strings. Setting the
 * proxy and switching it off both read the current set, change part of it and write the whole
 * back, after which running programs are notified. Functions returning unsigned long give 0 or a
 * Windows error code; the comparison gives 1 or 0. Nothing is kept between calls.
 */
#include "system_proxy_wininet.h"

#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <wininet.h>

/* Moves text from WinINet's memory to malloc'd memory, so that free() is the right release for it
   later. n includes the terminator: L"ab" copies 3 characters. */
static wchar_t *copy_text(const wchar_t *text)
{
    size_t n;
    wchar_t *copy;
    if (!text)
        return NULL;
    n = wcslen(text) + 1;
    copy = (wchar_t *)malloc(n * sizeof(wchar_t));
    if (copy)
        memcpy(copy, text, n * sizeof(wchar_t));
    return copy;
}

unsigned long tavren_wininet_read(tavren_wininet_settings *out)
{
    INTERNET_PER_CONN_OPTIONW options[4];
    INTERNET_PER_CONN_OPTION_LISTW list;
    DWORD size = sizeof list;

    /* Cleared before anything can fail, so after an error the struct holds null pointers and there
       is nothing to release. */
    memset(out, 0, sizeof *out);
    memset(options, 0, sizeof options);
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    memset(&list, 0, sizeof list);
    list.dwSize = sizeof list;
    list.pszConnection = NULL; /* the LAN settings */
    list.dwOptionCount = 4;
    list.pOptions = options;
    if (!InternetQueryOptionW(NULL, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size))
        return GetLastError();
    /* Value is a union, and the option decides which member counts: a number for the flags, a
       string pointer for the other three. */
    out->flags = options[0].Value.dwValue;
    /* Strings belong to WinINet and are released with GlobalFree. */
    out->proxy_server = copy_text(options[1].Value.pszValue);
    out->proxy_bypass = copy_text(options[2].Value.pszValue);
    out->autoconfig_url = copy_text(options[3].Value.pszValue);
    /* Starts at 1 because options[0] holds the flags, not a pointer. */
    for (int i = 1; i < 4; ++i) {
        if (options[i].Value.pszValue)
            GlobalFree(options[i].Value.pszValue);
    }
    return 0;
}

/* Tells running programs to re-read the settings. The settings are already stored, so a
 * failure here (wine has no refresh) is no failure of the change. */
static void notify_changed(void)
{
    InternetSetOptionW(NULL, INTERNET_OPTION_SETTINGS_CHANGED, NULL, 0);
    InternetSetOptionW(NULL, INTERNET_OPTION_REFRESH, NULL, 0);
}

/* Replaces all four settings at once. A null string is stored as an empty one, so a caller who
   wants to keep a value must pass it in again. */
unsigned long tavren_wininet_write(const tavren_wininet_settings *settings)
{
    INTERNET_PER_CONN_OPTIONW options[4];
    INTERNET_PER_CONN_OPTION_LISTW list;
    DWORD count = 0;

    memset(options, 0, sizeof options);
    options[count].dwOption = INTERNET_PER_CONN_FLAGS;
    options[count++].Value.dwValue = settings->flags;
    options[count].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[count++].Value.pszValue = settings->proxy_server ? settings->proxy_server : (wchar_t *)L"";
    options[count].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[count++].Value.pszValue = settings->proxy_bypass ? settings->proxy_bypass : (wchar_t *)L"";
    options[count].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    options[count++].Value.pszValue = settings->autoconfig_url ? settings->autoconfig_url : (wchar_t *)L"";
    memset(&list, 0, sizeof list);
    list.dwSize = sizeof list;
    list.pszConnection = NULL;
    list.dwOptionCount = count;
    list.pOptions = options;
    /* The notification goes out only after a successful write; on failure the error code is
       fetched before any other call can change it. */
    if (!InternetSetOptionW(NULL, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list))
        return GetLastError();
    notify_changed();
    return 0;
}

unsigned long tavren_wininet_set_proxy(const wchar_t *server)
{
    tavren_wininet_settings current;
    tavren_wininet_settings ours;
    unsigned long error = tavren_wininet_read(&current);
    if (error)
        return error;
    /* Replaces the flags outright, so automatic detection and the autoconfig script are off while
       our proxy is set. */
    ours.flags = PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY;
    /* ours owns nothing: its strings belong to the caller, to a literal and to current. So only
       current is freed, and only after the write has used its autoconfig URL. */
    ours.proxy_server = (wchar_t *)server;
    ours.proxy_bypass = (wchar_t *)L"<local>";
    ours.autoconfig_url = current.autoconfig_url; /* kept, but not used while the flag is off */
    error = tavren_wininet_write(&ours);
    tavren_wininet_free(&current);
    return error;
}

/* The address a server list gives one scheme: its "scheme=address" entry, else an entry
 * without a scheme (which serves every scheme). Empty when none. */
static void entry_for(const wchar_t *server, const wchar_t *scheme, size_t scheme_length, wchar_t *out,
                      size_t capacity)
{
    const wchar_t *p = server;
    out[0] = 0;
    while (p && *p) {
        const wchar_t *end = p;
        const wchar_t *eq = NULL;
        size_t length;
        /* Finds the end of one entry, at ';' or a space, and notes its first '='. */
        while (*end && *end != L';' && *end != L' ') {
            if (*end == L'=' && !eq)
                eq = end;
            ++end;
        }
        length = (size_t)(end - p);
        /* The lengths must be equal as well, or "http" would match the start of "https=". Case is
           ignored. */
        if (eq && (size_t)(eq - p) == scheme_length && _wcsnicmp(p, scheme, scheme_length) == 0) {
            length = (size_t)(end - eq - 1);
            if (length >= capacity)
                length = capacity - 1;
            wmemcpy(out, eq + 1, length);
            out[length] = 0;
            return; /* a scheme's own entry wins */
        }
        /* Keeps the first entry without a scheme but goes on looking. For
           "proxy:8080;https=other:81", asking for https first stores proxy:8080 and then replaces
           it with other:81; asking for http ends with proxy:8080. */
        if (!eq && length > 0 && out[0] == 0) {
            if (length >= capacity)
                length = capacity - 1;
            wmemcpy(out, p, length);
            out[length] = 0;
        }
        /* Steps over the separator, or stays on the terminator so that the loop ends. */
        p = *end ? end + 1 : end;
    }
}

/* Asks whether the proxy is on and serves each scheme in server with the address given there.
   Failing to read the settings counts as no. */
int tavren_wininet_points_at(const wchar_t *server)
{
    tavren_wininet_settings current;
    const wchar_t *p = server;
    int ours;
    if (tavren_wininet_read(&current))
        return 0;
    ours = (current.flags & PROXY_TYPE_PROXY) && current.proxy_server && current.proxy_server[0];
    /* Every "scheme=address" of ours must be what the settings give that scheme. */
    while (ours && *p) {
        const wchar_t *end = p;
        const wchar_t *eq = NULL;
        wchar_t wanted[256];
        wchar_t found[256];
        size_t length;
        while (*end && *end != L';') {
            if (*end == L'=' && !eq)
                eq = end;
            ++end;
        }
        if (eq) {
            /* Cut to 255 characters plus the terminator, the same limit that entry_for() applies
               to found. */
            length = (size_t)(end - eq - 1);
            if (length >= 256)
                length = 255;
            wmemcpy(wanted, eq + 1, length);
            wanted[length] = 0;
            entry_for(current.proxy_server, p, (size_t)(eq - p), found, 256);
            ours = wcscmp(wanted, found) == 0;
        }
        p = *end ? end + 1 : end;
    }
    tavren_wininet_free(&current);
    return ours;
}

/* Reads first because the write replaces all four settings: the strings go back unchanged, and
   only the flags become direct. */
unsigned long tavren_wininet_switch_off(void)
{
    tavren_wininet_settings current;
    unsigned long error = tavren_wininet_read(&current);
    if (error)
        return error;
    current.flags = PROXY_TYPE_DIRECT;
    error = tavren_wininet_write(&current);
    tavren_wininet_free(&current);
    return error;
}

/* Only for a struct filled by tavren_wininet_read(). Clearing it afterwards makes a second call
   harmless, as free() ignores null. */
void tavren_wininet_free(tavren_wininet_settings *settings)
{
    free(settings->proxy_server);
    free(settings->proxy_bypass);
    free(settings->autoconfig_url);
    memset(settings, 0, sizeof *settings);
}
