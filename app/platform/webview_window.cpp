/*
 * Runs each web view window as a child process and holds both ends of the conversation. The client
 * side writes one line of JSON to the child's standard input, later perhaps "close", and reads
 * prefixed status lines from its standard output. The child side turns the token into a script,
 * loads the engine library and reports through those lines. The client keeps one entry per child,
 * keyed by id, until the process ends. A child that ends without having been shown or asked to
 * close sends its address to the default browser.
 */
#include "platform/webview_window.h"

#include "build_values.h"
#include "runtime/child_process.h"
#include "shell/main.h"
#include "runtime/async.h"
#include "runtime/logging.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>
#include <string>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace tavren {

namespace {

// Used by both sides: the client checks that this file exists, and the child loads it.
QString engineLibraryName()
{
#if defined(Q_OS_WIN)
    return u"tavren_webview.dll"_s;
#elif defined(Q_OS_MACOS)
    return u"libtavren_webview.dylib"_s;
#else
    return u"libtavren_webview.so"_s;
#endif
}

} // namespace

WebViewWindows &WebViewWindows::instance()
{
    static WebViewWindows windows;
    return windows;
}

QString WebViewWindows::program() const
{
    return m_program.isEmpty() ? QCoreApplication::applicationFilePath() : m_program;
}

QString WebViewWindows::engineLibrary() const
{
    if (!m_engineLibrary.isEmpty())
        return m_engineLibrary;
    // Follows the program, not the running process: /opt/app/client gives
    // /opt/app/data/libtavren_webview.so on Linux.
    return QFileInfo(program()).absolutePath() + u"/data/"_s + engineLibraryName();
}

bool WebViewWindows::isAvailable() const
{
    return QFileInfo::exists(engineLibrary());
}

QString WebViewWindows::defaultProfileFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + u"/webview"_s;
}

int WebViewWindows::defaultTitleBarHeight()
{
#ifdef Q_OS_MACOS
    return 60;
#else
    return 40;
#endif
}

qint64 WebViewWindows::processId(int id) const
{
    auto it = m_windows.constFind(id);
    // Also 0 for a known window whose process is not running, since QProcess reports 0 then.
    return it == m_windows.constEnd() || !it->process ? 0 : it->process->processId();
}

int WebViewWindows::open(const WebViewWindowOptions &options)
{
    // Ids count up from 1 and are not reused, so a late callback for an ended window finds no
    // entry instead of another window's.
    const int id = m_nextId++;
    const QUrl url = options.url;
    if (!isAvailable()) {
        // Deferred to the event loop so that the caller has the id before openedInBrowser arrives.
        // No entry is made, so close does nothing for this id.
        QTimer::singleShot(0, this, [this, id, url] { openInBrowser(id, url); });
        return id;
    }

    // Defaults are filled in here, so the child gets concrete values.
    QJsonObject description{
        {u"url"_s, url.toString(QUrl::FullyEncoded)},
        {u"width"_s, options.size.width()},
        {u"height"_s, options.size.height()},
        {u"title"_s, options.title},
        {u"titleBarHeight"_s, options.titleBarHeight > 0 ? options.titleBarHeight : defaultTitleBarHeight()},
        {u"userAgentName"_s, options.userAgentName.isEmpty() ? QString::fromLatin1(build::clientKey) : options.userAgentName},
        {u"profileFolder"_s,
         options.profileFolder.isEmpty() ? defaultProfileFolder() : options.profileFolder},
    };
    // The key is left out when there is no token. The child tests for the key, so an empty token
    // is still stored, as an empty string.
    if (options.token)
        description.insert(u"token"_s, *options.token);

    auto *process = new QProcess(this);
    Window &window = m_windows[id];
    window.process = process;
    window.url = url;
    process->setProgram(program());
    // Only the fixed form: the address and the token travel through standard input.
    process->setArguments({QLatin1String(kWebViewArgument), QString::number(id)});
    // The handlers capture the id and look the entry up again, because adding or removing windows
    // can move the entries of the hash.
    connect(process, &QProcess::readyReadStandardOutput, this, [this, id] { handleOutput(id); });
    connect(process, &QProcess::readyReadStandardError, this, [this, id, process] {
        const QByteArray text = process->readAllStandardError();
        std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
        for (const QByteArray &line : text.split('\n'))
            if (!line.isEmpty())
                emit processOutput(id, QString::fromUtf8(line));
    });
    connect(process, &QProcess::finished, this, [this, id] { handleFinished(id); });
    passOnlyStandardStreams(*process);
    // A process that fails to start emits no finished signal, so this is what leads to the browser
    // in that case. Other errors are left to finished.
    connect(process, &QProcess::errorOccurred, this, [this, id](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            handleFinished(id);
    });
    process->start();
    // QProcess buffers what is written while the child starts. Compact JSON escapes line breaks
    // inside strings, so the newline added here is the only one and marks the end of the
    // description.
    process->write(QJsonDocument(description).toJson(QJsonDocument::Compact) + '\n');
    return id;
}

void WebViewWindows::close(int id)
{
    auto it = m_windows.find(id);
    if (it == m_windows.end())
        return;
    // Set even when nothing can be written below, so that the end of the process counts as a close
    // and does not open the browser.
    it->closing = true;
    if (it->process && it->process->state() == QProcess::Running)
        it->process->write("close\n");
}

void WebViewWindows::closeAll()
{
    // Works on a copy of the ids, so the loop does not depend on the hash staying unchanged.
    const auto ids = m_windows.keys();
    for (int id : ids)
        close(id);
}

QCoro::Task<> WebViewWindows::closeAllAndWait(std::chrono::milliseconds limit)
{
    using namespace std::chrono_literals;
    closeAll();
    // A process still starting reads its "close" once it is up; one that never ends is killed.
    QElapsedTimer waited;
    waited.start();
    bool killed = false;
    // Entries leave the hash in handleFinished, which needs the event loop; the delay below lets
    // it run between checks.
    while (!m_windows.isEmpty()) {
        if (!killed && std::chrono::milliseconds(waited.elapsed()) >= limit) {
            killed = true;
            for (const Window &window : std::as_const(m_windows))
                if (window.process && window.process->state() != QProcess::NotRunning)
                    window.process->kill();
        }
        // Gives up five seconds after the limit even if entries remain: with a limit of 2 s,
        // processes are killed at about 2 s and the wait ends at about 7 s.
        if (killed && std::chrono::milliseconds(waited.elapsed()) >= limit + 5s)
            break;
        co_await delay(20ms);
    }
}

void WebViewWindows::handleOutput(int id)
{
    auto it = m_windows.find(id);
    if (it == m_windows.end())
        return;
    // A read can end in the middle of a line. "tavren-webview: sho" stays pending until "wn" and a
    // newline arrive, and only then counts as "shown".
    it->pending += it->process->readAllStandardOutput();
    qsizetype newline;
    while ((newline = it->pending.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(it->pending.left(newline));
        it->pending.remove(0, newline + 1);
        const QString prefix = QLatin1String(kWebViewStatusPrefix);
        if (!line.startsWith(prefix)) {
            emit processOutput(id, line);
            continue;
        }
        const QString status = line.mid(prefix.size());
        // Signals the first "shown" only. Other statuses, such as "unavailable", emit nothing
        // here; the end of the process settles those.
        if (status == u"shown"_s && !it->shown) {
            it->shown = true;
            emit shown(id);
        } else if (status == u"loaded"_s) {
            emit loaded(id);
        }
        // The emits above may have run code that opened more windows.
        it = m_windows.find(id);
        if (it == m_windows.end())
            return;
    }
}

void WebViewWindows::handleFinished(int id)
{
    auto it = m_windows.find(id);
    // Both finished and errorOccurred lead here, and the flag keeps the ending from being handled
    // twice.
    if (it == m_windows.end() || it->finished)
        return;
    it->finished = true;
    // Takes in output not read yet, so that a "shown" written just before the end still counts in
    // the choice below.
    handleOutput(id);
    it = m_windows.find(id);
    const bool wasShown = it->shown;
    const bool closing = it->closing;
    const QUrl url = it->url;
    // Not deleted directly, because this runs inside one of the process's own signals.
    it->process->deleteLater();
    // The entry goes before the signals below, so a slot that asks openWindows no longer counts
    // this window; the values needed were copied above.
    m_windows.erase(it);
    // A child that exits with code 3 because the library did not load was never shown, so its
    // address goes to the browser, unless a close had been asked for.
    if (wasShown || closing)
        emit closed(id);
    else
        openInBrowser(id, url);
}

void WebViewWindows::openInBrowser(int id, const QUrl &url)
{
    if (m_browserOpener)
        m_browserOpener(url);
    else
        QDesktopServices::openUrl(url);
    emit openedInBrowser(id, url);
}

QString javaScriptStringLiteral(const QString &text)
{
    QString out;
    // Room for the text and its two quotes; escapes make it grow further.
    out.reserve(text.size() + 2);
    out += u'"';
    static const QString kPlain = u"\"\\<>&'"_s;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit >= 0x20 && unit <= 0x7e && !kPlain.contains(c))
            out += c;
        else
            out += u"\\u"_s + QString::number(unit, 16).rightJustified(4, u'0');
    }
    out += u'"';
    return out;
}

QString webViewTokenScript(const QUrl &openedUrl, const std::optional<QString> &token)
{
    QString script = u"(function () {\n"_s;
    // The origin covers scheme, host and port, so another port of the same host gets no token. The
    // try block keeps a page that denies storage access from stopping the script before its
    // console line.
    if (token) {
        // A document of any other origin (a payment provider, a followed link) never sees it.
        script += u"  try {\n"
                  u"    if (window.location.origin === new URL("_s +
                  javaScriptStringLiteral(openedUrl.toString(QUrl::FullyEncoded)) +
                  u").origin) {\n"
                  u"      window.localStorage.setItem('authorization', "_s +
                  javaScriptStringLiteral(*token) +
                  u");\n"
                  u"    }\n"
                  u"  } catch (e) {}\n"_s;
    }
    script += u"  console.log('TavrenPro client initialized');\n})();\n"_s;
    return script;
}

// ---- the web view process ----

namespace {

using ReportFunction = void (*)(const char *status);
using OpenFunction = int (*)(const char *description, ReportFunction report);
using CloseFunction = void (*)();

// Set once the library is loaded; the callbacks that close the window later go through it.
CloseFunction g_closeWindow = nullptr;

// Also handed to the engine library as its report function. The flush matters because standard
// output to a pipe is block-buffered, and the client would otherwise see the line late.
void writeStatus(const char *status)
{
    std::fputs(kWebViewStatusPrefix, stdout);
    std::fputs(status, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void failWindow(const QString &reason, int code)
{
    writeStatus(("unavailable " + reason.toUtf8()).constData());
    // Exit has no effect before the event loop runs, so it is queued to be the loop's work.
    QTimer::singleShot(0, qApp, [code] { QCoreApplication::exit(code); });
}

// The first line; what came after it in the same read is left in `rest`.
QByteArray readDescriptionLine(QByteArray &rest)
{
    // Reads the descriptor directly, since a buffered reader could take in bytes the notifier has
    // to see later. One read of a description, a newline and "close" returns the description and
    // leaves "close" in the rest. At the end of input or on an error, whatever has arrived counts
    // as the line.
    QByteArray text;
    char buffer[4096];
    while (!text.contains('\n')) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (got <= 0)
            break;
        text.append(buffer, got);
    }
    const qsizetype newline = text.indexOf('\n');
    rest = newline < 0 ? QByteArray() : text.mid(newline + 1);
    return (newline < 0 ? text : text.left(newline)).trimmed();
}

} // namespace

void runWebViewWindowProcess(const QStringList &arguments)
{
    Q_UNUSED(arguments);
    // Read one line only; what follows ("close", or the end when the client goes) is watched
    // by the notifier below.
    QByteArray rest;
    const QByteArray line = readDescriptionLine(rest);
    const QJsonObject description = QJsonDocument::fromJson(line).object();
    const QUrl url(description.value(u"url"_s).toString());
    if (!url.isValid() || url.isEmpty())
        return failWindow(u"no address"_s, 2);

    std::optional<QString> token;
    if (description.contains(u"token"_s))
        token = description.value(u"token"_s).toString();
    // The engine gets the token only inside the script, not as a field of its own.
    QJsonObject engineDescription = description;
    engineDescription.remove(u"token"_s);
    engineDescription.insert(u"script"_s, webViewTokenScript(url, token));

    const QString libraryPath = QCoreApplication::applicationDirPath() + u"/data/"_s + engineLibraryName();
    auto *library = new QLibrary(libraryPath, qApp);
    if (!library->load())
        return failWindow(library->errorString(), 3);
    auto openWindow = reinterpret_cast<OpenFunction>(library->resolve("tavren_webview_open"));
    g_closeWindow = reinterpret_cast<CloseFunction>(library->resolve("tavren_webview_close"));
    if (!openWindow || !g_closeWindow)
        return failWindow(u"the web view library lacks its entry points"_s, 3);

    const QByteArray engineText = QJsonDocument(engineDescription).toJson(QJsonDocument::Compact);
    if (openWindow(engineText.constData(), &writeStatus) != 0)
        return failWindow(u"the web view could not be created"_s, 4);

    // These bytes are already consumed, so the notifier would never fire for them. The close is
    // queued until the event loop runs.
    if (rest.contains("close")) {
        QTimer::singleShot(0, qApp, [] { g_closeWindow(); });
        return;
    }
    auto *notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [notifier] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        // The client asked, or it is gone: the window goes too.
        if (got <= 0 || QByteArray(buffer, int(got)).contains("close")) {
            // A descriptor at its end stays readable, so the notifier would otherwise keep firing
            // while the window closes.
            notifier->setEnabled(false);
            if (g_closeWindow)
                g_closeWindow();
        }
    });
}

} // namespace tavren
