/* Per-user data protection with DPAPI. Plain C with no Qt, so that it cross-builds with
 * mingw-w64 and its round trip can be checked under wine. */
#ifndef TAVREN_DATA_PROTECTION_WIN_H
#define TAVREN_DATA_PROTECTION_WIN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Both return 0 on success and store a buffer in *out that the caller releases with
 * tavren_dpapi_free(); on failure they return the Windows error code and leave *out NULL. */
unsigned long tavren_dpapi_protect(const unsigned char *in, size_t in_len, unsigned char **out,
                                   size_t *out_len);
unsigned long tavren_dpapi_unprotect(const unsigned char *in, size_t in_len, unsigned char **out,
                                     size_t *out_len);
/* Wipes and releases a buffer from the two calls above; NULL is ignored. */
void tavren_dpapi_free(unsigned char *buffer, size_t len);

#ifdef __cplusplus
}
#endif

#endif
