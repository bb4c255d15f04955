#include "data_protection_win.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>
#include <wincrypt.h>

/* Binds the protected blobs to this program: another program of the same user that calls
 * CryptUnprotectData without this value cannot open them. */
static const char kEntropy[] = "tavren-pro settings v1";

static unsigned long run(int protect, const unsigned char *in, size_t in_len, unsigned char **out,
                         size_t *out_len)
{
    DATA_BLOB input;
    DATA_BLOB entropy;
    DATA_BLOB output;
    BOOL ok;

    *out = NULL;
    *out_len = 0;
    if (in_len > 0xffffffffu)
        return ERROR_INVALID_PARAMETER;
    input.cbData = (DWORD)in_len;
    input.pbData = (BYTE *)in;
    entropy.cbData = (DWORD)(sizeof kEntropy - 1);
    entropy.pbData = (BYTE *)kEntropy;
    output.cbData = 0;
    output.pbData = NULL;

    /* No CRYPTPROTECT_LOCAL_MACHINE: the blob is tied to the current user, never to every
     * account of the machine. UI_FORBIDDEN: a background read must never show a dialog. */
    if (protect)
        ok =
            CryptProtectData(&input, L"Tavren Pro", &entropy, NULL, NULL, CRYPTPROTECT_UI_FORBIDDEN, &output);
    else
        ok = CryptUnprotectData(&input, NULL, &entropy, NULL, NULL, CRYPTPROTECT_UI_FORBIDDEN, &output);
    if (!ok)
        return GetLastError() ? GetLastError() : ERROR_INVALID_DATA;

    *out = (unsigned char *)malloc(output.cbData ? output.cbData : 1);
    if (!*out) {
        SecureZeroMemory(output.pbData, output.cbData);
        LocalFree(output.pbData);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    memcpy(*out, output.pbData, output.cbData);
    *out_len = output.cbData;
    SecureZeroMemory(output.pbData, output.cbData);
    LocalFree(output.pbData);
    return 0;
}

unsigned long tavren_dpapi_protect(const unsigned char *in, size_t in_len, unsigned char **out,
                                   size_t *out_len)
{
    return run(1, in, in_len, out, out_len);
}

unsigned long tavren_dpapi_unprotect(const unsigned char *in, size_t in_len, unsigned char **out,
                                     size_t *out_len)
{
    return run(0, in, in_len, out, out_len);
}

void tavren_dpapi_free(unsigned char *buffer, size_t len)
{
    if (!buffer)
        return;
    SecureZeroMemory(buffer, len);
    free(buffer);
}
