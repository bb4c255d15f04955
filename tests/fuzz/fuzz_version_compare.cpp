// The version compare: two texts (split at the first newline). Besides not crashing, the answer
// must be antisymmetric and a text equals itself.
#include "tools/version_utils.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype newline = bytes.indexOf('\n');
    const QString a = QString::fromUtf8(newline < 0 ? bytes : bytes.left(newline));
    const QString b = newline < 0 ? QString() : QString::fromUtf8(bytes.mid(newline + 1));
    const int ab = tavren::VersionUtils::compareVersions(a, b);
    const int ba = tavren::VersionUtils::compareVersions(b, a);
    if ((ab > 0) != (ba < 0) || (ab < 0) != (ba > 0))
        std::abort();
    if (tavren::VersionUtils::compareVersions(a, a) != 0)
        std::abort();
    if (tavren::VersionUtils::needsUpdate(a, b) != (ab < 0))
        std::abort();
    return 0;
}
