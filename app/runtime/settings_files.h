#pragma once

// The settings store's files: the on-disk form of an entry and the careful reads and writes.

#include "runtime/settings_store.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

namespace tavren::settings_files {

// On disk each entry is {"t": type letter, "v": value}, so a value keeps its type across runs
// (an integer stays an integer even when it would fit a real, a text list stays a list). A
// large text is {"t": "s", "f": file name, "n": UTF-8 size} instead.
inline constexpr auto kTypeKey = "t";
inline constexpr auto kValueKey = "v";
inline constexpr auto kFileKey = "f";
inline constexpr auto kSizeKey = "n";

QString typeLetter(SettingsStore::Type type);
// Makes a rename in the folder survive a power failure.
void syncDirectory(const QString &dirPath);
// A free name beside `path` for a damaged file set aside.
QString quarantinePath(const QString &path);
// Names of large-value files: "<store file>.<key or its hash>.<generation>.value".
QRegularExpression largeFilePattern(const QString &storeName);
// Names of damaged files set aside by quarantinePath(): the store file's and its large values'.
QRegularExpression quarantinedFilePattern(const QString &storeName);
// Replaces the file at once or not at all; readable by the user only.
bool atomicWrite(const QString &path, const QByteArray &bytes, QString *why);

enum class ReadOutcome { Read, Missing, Refused };
// Reads a whole file that must be a regular one. A FIFO or device is refused without opening
// it for blocking reads: opening a FIFO would wait for a writer for ever.
ReadOutcome readRegularFile(const QString &path, QByteArray *bytes, QString *why);

} // namespace tavren::settings_files
