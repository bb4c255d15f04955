/* WinINet per-connection proxy options of the current user (the LAN settings). Plain C so it
 * cross-builds and runs under wine. */
#ifndef TAVREN_SYSTEM_PROXY_WININET_H
#define TAVREN_SYSTEM_PROXY_WININET_H

#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    unsigned long flags;     /* INTERNET_PER_CONN_FLAGS */
    wchar_t *proxy_server;   /* NULL when unset */
    wchar_t *proxy_bypass;   /* NULL when unset */
    wchar_t *autoconfig_url; /* NULL when unset */
} tavren_wininet_settings;

/* Reads the current options; free them with tavren_wininet_free. Returns 0 or a Windows error. */
unsigned long tavren_wininet_read(tavren_wininet_settings *out);
/* Writes all four options, then tells running programs (settings changed, refresh). */
unsigned long tavren_wininet_write(const tavren_wininet_settings *settings);
/* Points the proxy at `server` ("http=127.0.0.1:7896;https=127.0.0.1:7896"), bypassing
 * "<local>", and keeps a configured auto-configuration address off. */
unsigned long tavren_wininet_set_proxy(const wchar_t *server);
/* 1 when a proxy is on and gives every "scheme=address" of `server` that address (a shared
 * entry without a scheme counts for every scheme), else 0; a read error gives 0. */
int tavren_wininet_points_at(const wchar_t *server);
/* Turns the proxy off (direct), keeping the other options. */
unsigned long tavren_wininet_switch_off(void);
void tavren_wininet_free(tavren_wininet_settings *settings);

#ifdef __cplusplus
}
#endif

#endif
