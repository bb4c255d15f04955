/*
 * The messaging table a client hands to init_native_api_bridge().
 *
 * The core answers some calls later, from its own threads (a delay test, for one): it posts
 * one UTF-8 text to a numbered receive port that the client opened for that call. The client
 * owns the table and keeps it alive for as long as the library is loaded.
 */
#ifndef CLASH_BRIDGE_H
#define CLASH_BRIDGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLASH_BRIDGE_VERSION 1

typedef struct ClashBridgeApi {
    /* CLASH_BRIDGE_VERSION of the header the client was built with. */
    uint32_t version;
    /*
     * Posts `text` (UTF-8, zero-terminated) to the receive port `port`. Called from the core's
     * own threads; it copies the text, queues it and returns. It must not call into the core
     * or wait for a thread that might be calling into the core. Returns non-zero when the port
     * was open and took the message.
     */
    int (*post_text)(int64_t port, const char *text);
} ClashBridgeApi;

#ifdef __cplusplus
}
#endif

#endif
