// One client per user session. Each instance rewrites the whole settings store from its own
// memory, so a second one would wipe what the first saved; a second start therefore asks the
// running instance to show its window and ends.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace tavren {

class SingleInstance {
public:
    // True when another instance runs in this session: it was asked to show its window and this
    // process should end with code 0 before touching any state. Otherwise this process becomes
    // the instance (until it ends) and false is returned. Helper processes (a web view window,
    // the guardian) are not instances: false, nothing claimed.
    static bool handOverToRunning(const QStringList &arguments);

    // Whether the arguments start a helper process rather than the client.
    static bool isHelperProcess(const QStringList &arguments);

    // The lock and socket live in the user's runtime folder ($XDG_RUNTIME_DIR), or without one in
    // a folder of ours in the temporary folder. Empty (and no claim made) when that folder is not
    // the user's alone.
    static QString runtimeFolder();

    // What the instance does when a later start asks for it (default: show and focus the window).
    static void setShowRequestHandler(std::function<void()> handler);

    // Gives up the claim (tests; the process's end does the same).
    static void release();
};

} // namespace tavren
