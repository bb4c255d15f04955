/* Round trip of the DPAPI wrapper; cross-built with mingw-w64 and run under wine. */
#include "data_protection_win.h"

#include <stdio.h>
#include <string.h>

/* Returns 0 for a pass and 1 for a failure, so main() can add the results up. */
static int check(const char *what, int ok)
{
    printf("%s %s\n", ok ? "PASS" : "FAIL", what);
    return ok ? 0 : 1;
}

int main(void)
{
    static const unsigned char secret[] = "3fdec5ce16e872b4ace13579bdf02468 \xe4\xbb\xa4\xe7\x89\x8c";
    /* sizeof also counts the terminating NUL: 40 - 1 = 39 bytes, made of 32 hex digits, a space
       and six bytes of UTF-8. */
    const size_t secret_len = sizeof secret - 1;
    unsigned char *sealed = NULL;
    unsigned char *opened = NULL;
    size_t sealed_len = 0;
    size_t opened_len = 0;
    int failures = 0;

    failures +=
        check("protect", tavren_dpapi_protect(secret, secret_len, &sealed, &sealed_len) == 0 && sealed);
    /* The later steps read and change the blob, so without one the run ends here, before the
       totals. */
    if (!sealed)
        return 1;
    failures += check("protected blob hides the secret",
                      sealed_len > secret_len && !strstr((const char *)sealed, "3fdec5ce16e872b4"));
    failures +=
        check("unprotect", tavren_dpapi_unprotect(sealed, sealed_len, &opened, &opened_len) == 0 && opened);
    failures += check("same bytes back",
                      opened && opened_len == secret_len && memcmp(opened, secret, secret_len) == 0);
    tavren_dpapi_free(opened, opened_len);
    /* Reset so that the next check sees what the refused call leaves behind, not the old pointer. */
    opened = NULL;

    /* An altered blob must not open. */
    sealed[sealed_len - 1] ^= 0x01;
    failures += check("altered blob is refused",
                      tavren_dpapi_unprotect(sealed, sealed_len, &opened, &opened_len) != 0 && !opened);
    tavren_dpapi_free(sealed, sealed_len);

    /* An empty secret is a valid value too. */
    failures +=
        check("empty round trip", tavren_dpapi_protect(secret, 0, &sealed, &sealed_len) == 0 &&
                                      tavren_dpapi_unprotect(sealed, sealed_len, &opened, &opened_len) == 0 &&
                                      opened_len == 0);
    tavren_dpapi_free(sealed, sealed_len);
    tavren_dpapi_free(opened, opened_len);

    /* The 6 is the number of check() calls above and has to change with them. One failure prints
       "5 passed, 1 failed" and exits with 1. */
    printf("%d passed, %d failed\n", 6 - failures, failures);
    return failures ? 1 : 0;
}
