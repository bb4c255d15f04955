/*
 * The C interface of the proxy core library ("libclash.so", "libclash.dylib", "libclash.dll").
 *
 * Clients resolve these by name at run time and never link the library. Strings going in are
 * UTF-8 and zero-terminated; the core does not keep or free them. Strings coming back are owned
 * by the core: each stays valid until at least 15 further calls returning a string have been
 * made on the same thread, one over 64 KiB (the proxies of a large subscription) only until the
 * next such call on the same thread; so copy it at once and never free it.
 */
#ifndef CLASH_EXPORTS_H
#define CLASH_EXPORTS_H

#include "clash_bridge.h"

#if defined(_WIN32)
#define CLASH_EXPORT __declspec(dllexport)
#else
#define CLASH_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* `api` points to a ClashBridgeApi; NULL detaches: once that call returns, the old table is not used again.
 */
CLASH_EXPORT void init_native_api_bridge(void *api);
/* Directory for relative paths and the country database. 0 when it exists. */
CLASH_EXPORT long long set_home_dir(char *dir);
/* Sets the home directory and starts the core's threads. 0 on success. */
CLASH_EXPORT long long clash_init(char *dir);
/* Remembers the configuration file that parse_options() loads. 0 when it exists. */
CLASH_EXPORT long long set_config(char *path);
/* Serves the control interface on 127.0.0.1:port. 0 on success. */
CLASH_EXPORT long long set_ext_controller(unsigned long long port);
/* Loads the file given to set_config() and puts it in force. 0 on success. */
CLASH_EXPORT unsigned char parse_options(void);
/* 0 when the file is a configuration the core would run. */
CLASH_EXPORT long long is_config_valid(char *path);
/* JSON object of the general configuration. */
CLASH_EXPORT char *get_configs(void);
/* JSON object with the fields to change, as {"mode":"global"}. 0 when applied. */
CLASH_EXPORT long change_config_field(char *json);
/* JSON object {"proxies": {name: {"type", "name", "now", "all", "history"}}}. */
CLASH_EXPORT char *get_proxies(void);
/* Selects `proxy` in the selector group `group`. 0 when switched. */
CLASH_EXPORT long change_proxy(char *group, char *proxy);
/* JSON object {"Up": bytes, "Down": bytes} carried over the last second. */
CLASH_EXPORT char *get_traffic(void);
/*
 * Returns at once; later posts exactly one text {"delay": ms} to `port` through the bridge,
 * {"delay": -1} when the test failed or took longer than `timeout` milliseconds.
 */
CLASH_EXPORT void async_test_delay(char *name, char *url, long timeout, long port);

#ifdef __cplusplus
}
#endif

/* Function pointer types for clients that resolve the exports by name. */
typedef void (*clash_init_native_api_bridge_fn)(void *);
typedef long long (*clash_set_home_dir_fn)(char *);
typedef long long (*clash_clash_init_fn)(char *);
typedef long long (*clash_set_config_fn)(char *);
typedef long long (*clash_set_ext_controller_fn)(unsigned long long);
typedef unsigned char (*clash_parse_options_fn)(void);
typedef long long (*clash_is_config_valid_fn)(char *);
typedef char *(*clash_get_configs_fn)(void);
typedef long (*clash_change_config_field_fn)(char *);
typedef char *(*clash_get_proxies_fn)(void);
typedef long (*clash_change_proxy_fn)(char *, char *);
typedef char *(*clash_get_traffic_fn)(void);
typedef void (*clash_async_test_delay_fn)(char *, char *, long, long);

#endif
