/*
 * Holds the application's names and version, as current() finds them.
 */
#pragma once

#include <QString>

namespace tavren {

struct PackageInfo {
    QString appName;
    QString packageName;
    QString version;

    static PackageInfo current();
};

} // namespace tavren
