// Helper processes (the system-proxy guardian, web view windows) get their standard streams and
// nothing else: a copy of the core's listeners or of a connection to it in a child keeps ports
// and connections alive that the client has long given up, and lets the child take requests
// meant for the core.
#pragma once

class QProcess;

namespace tavren {

// Before `process` starts: every descriptor above the standard three is closed in the child
// when it runs its program. No effect on Windows, where handles are not inherited unless made
// inheritable (the core's sockets are not).
void passOnlyStandardStreams(QProcess &process);

} // namespace tavren
