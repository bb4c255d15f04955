// What the core exposes belongs to this client alone: the control interface asks for a secret
// that only this run knows, the proxy listens on loopback only, and the files that hold the
// user's nodes are readable by the user only.
#pragma once

#include "runtime/http_client.h"

#include <QByteArray>

#include <chrono>
#include <QString>

namespace tavren {

// Random for each run of the process and held in memory only; every configuration handed to
// the core carries it as "secret".
QByteArray controlSecret();

// The headers every request to the control interface carries.
HttpHeaders controlHeaders();

// A client of the core's control interface: its headers and time-outs (a connection within
// `connect`, a whole request within `request`).
HttpClientOptions controlClientOptions(std::chrono::milliseconds connect, std::chrono::milliseconds request);

// The process-wide client of the core's control interface (127.0.0.1) with the default
// time-outs (3 s to connect, 10 s for a request), used for nothing else.
HttpClient &controlClient();

// A configuration as the core may run it: "allow-lan: false" and "bind-address: 127.0.0.1" next
// to the mixed port, the control interface settings of the downloaded text ("external-controller",
// "external-ui" and their variants, "secret") replaced by `secret` alone. The rest of the text,
// comments and order included, stays as it is when the keys are plain top-level lines; otherwise
// the configuration is rewritten as YAML. A text that is no YAML map gets the local lines in front,
// which keeps the core from reading it at all.
QString restrictToLocalUse(const QString &text, const QByteArray &secret);

// Writes `bytes` to a file only the user can read (0600), also when it exists already; the file
// is replaced whole (written beside it, then renamed).
void writePrivateFile(const QString &path, const QByteArray &bytes);

// Creates `path` with its parents and makes it the user's alone (0700).
bool makePrivateDirectory(const QString &path);

} // namespace tavren
