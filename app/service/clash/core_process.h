// The core inside this process: the loaded core library, the core folder with its start-up
// configuration and country database, the single-instance lock on that folder, and the calls
// that start the core and hand it a configuration.
#pragma once

#include <QString>

namespace tavren {

class NativeLibrary;

class CoreProcess {
public:
    // Loads the core library (once per process). Throws NativeLibraryError.
    explicit CoreProcess(const QString &libraryFile);
    // Releases the lock.
    ~CoreProcess();
    CoreProcess(const CoreProcess &) = delete;
    CoreProcess &operator=(const CoreProcess &) = delete;

    NativeLibrary &ffi() const { return m_ffi; }
    // "<support>/clash", empty before prepare().
    QString directory() const { return m_directory; }
    QString configPath() const;
    // "<directory>/<name>.yaml".
    QString profilePath(const QString &name) const;

    // The core folder (the user's alone), the country database when none is there, and the
    // start-up configuration, always. Throws when a file cannot be written.
    void prepare(const QString &supportDirectory);

    // The single-instance lock on the core folder: a failure is logged, the start goes on.
    void acquireLock();
    void releaseLock();
    bool holdsLock() const { return m_lockFd >= 0; }

    // Points the core at its folder and the start-up configuration and parses it.
    void start(int controlPort);
    // The core parses `path` as its configuration; true when it took it. Runs on any thread
    // (the cached start does it on a worker).
    bool load(const QString &path) const;

private:
    NativeLibrary &m_ffi;
    QString m_directory;
    int m_lockFd = -1;
};

} // namespace tavren
