#pragma once

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

class QProcess;

namespace tavren {

// What one desktop web view window shows and how.
struct WebViewWindowOptions {
    QUrl url;
    // Stored under "authorization" in the local storage of documents of the url's own origin.
    std::optional<QString> token;
    QSize size{800, 500};
    QString title;          // empty: no title
    int titleBarHeight = 0; // 0: the platform's (40, 60 on macOS)
    QString userAgentName;  // appended to the browser's user agent; empty: the client key
    QString profileFolder;  // empty: the shared folder under the application data folder
};

// Desktop web view windows. Each window is a process of its own: the client's executable started
// as "<program> --webview-window <id>", which alone loads the web engine, so this process never
// maps it. Everything else, the token included, goes through the child's standard input, never
// its command line. The child answers with status lines on its standard output.
class WebViewWindows : public QObject {
    Q_OBJECT

public:
    static WebViewWindows &instance();

    // Opens a window and gives its id. When the web view cannot be shown (no engine, no display,
    // the process fails) the address goes to the default browser instead and
    // openedInBrowser(id) follows; no closed(id) then.
    int open(const WebViewWindowOptions &options);
    // Asks a window to close as if the user closed it.
    void close(int id);
    void closeAll();
    // Closes every window and waits until its process has ended, ending the ones still running
    // after `limit`: afterwards no web view process writes to a profile folder any more.
    QCoro::Task<> closeAllAndWait(std::chrono::milliseconds limit);
    int openWindows() const { return int(m_windows.size()); }
    // The web view process of a window, 0 when there is none (tests look at it).
    qint64 processId(int id) const;

    // Whether this system can show web view windows at all: the engine's library is installed
    // next to the module. Without it every open goes straight to the browser.
    bool isAvailable() const;

    // The executable to start; tests point it at the built client or at a stand-in.
    void setProgram(const QString &program) { m_program = program; }
    QString program() const;
    // How the default browser is asked; tests install a recorder.
    void setBrowserOpener(std::function<void(const QUrl &)> opener) { m_browserOpener = std::move(opener); }
    // Where the engine's library is looked for; empty: the default.
    void setEngineLibrary(const QString &path) { m_engineLibrary = path; }
    QString engineLibrary() const;

    // The shared profile folder under the application data folder.
    static QString defaultProfileFolder();
    static int defaultTitleBarHeight();

signals:
    void shown(int id);      // the window is on screen
    void loaded(int id);     // its first page finished loading
    void closed(int id);     // the user closed it
    void openedInBrowser(int id, const QUrl &url);
    // A line the web view process wrote, for logs and tests (never holds the token: the child
    // never writes it).
    void processOutput(int id, const QString &line);

private:
    struct Window {
        QProcess *process = nullptr;
        QUrl url;
        bool shown = false;
        bool finished = false;
        bool closing = false; // asked to close: never falls back to the browser
        QByteArray pending;
    };

    void handleOutput(int id);
    void handleFinished(int id);
    void openInBrowser(int id, const QUrl &url);

    QHash<int, Window> m_windows;
    int m_nextId = 1;
    QString m_program;
    QString m_engineLibrary;
    std::function<void(const QUrl &)> m_browserOpener;
};

// The script that runs before the page's own scripts in every document of a window: stores
// `token` under "authorization" only when the document's origin is the origin of `openedUrl`,
// and writes the console line "TavrenPro client initialized".
QString webViewTokenScript(const QUrl &openedUrl, const std::optional<QString> &token);
// `text` as a JavaScript string literal in double quotes, in plain ASCII: quotes, backslashes,
// line and paragraph separators, "</script>" and lone surrogates all come through unchanged.
QString javaScriptStringLiteral(const QString &text);

// The web view process's side: reads the window's description from standard input, loads the
// engine and shows the window. Installed as the entry's web view handler.
void runWebViewWindowProcess(const QStringList &arguments);

// Status lines of the web view process on its standard output.
inline constexpr auto kWebViewStatusPrefix = "tavren-webview: ";

} // namespace tavren
