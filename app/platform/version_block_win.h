/* Reads the running executable's version block: the application's name, version and package
 * name as the host program declares them. Plain C with no Qt, so that it cross-builds with
 * mingw-w64 and can be checked under wine. */
#ifndef TAVREN_VERSION_BLOCK_WIN_H
#define TAVREN_VERSION_BLOCK_WIN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* UTF-8 texts, each empty when the block lacks it. */
typedef struct TavrenVersionBlock {
    char product_name[256];
    char product_version[64];
    char internal_name[256];
} TavrenVersionBlock;

/* 0 on success; otherwise the Windows error code, with every text empty. */
unsigned long tavren_read_version_block(TavrenVersionBlock *out);

#ifdef __cplusplus
}
#endif

#endif
