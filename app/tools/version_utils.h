#pragma once

#include <QString>

namespace tavren {

// Version numbers as the version document and the package information write them.
class VersionUtils {
public:
    // -1, 0 or 1 as `a` is older than, the same as or newer than `b`. Only the first three
    // numbers count; a build suffix after "+" is ignored. Texts that are not dotted numbers
    // are compared as plain text.
    static int compareVersions(const QString &a, const QString &b);

    // True when `installed` is older than `newest`.
    static bool needsUpdate(const QString &installed, const QString &newest);
};

} // namespace tavren
