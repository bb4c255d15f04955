// Web view windows: this process's proportional set size before a window is opened and after it
// is closed again (the web engine lives in the window's own process, so it should not change),
// and the time from a press to the window on screen and to its page loaded, for a first
// (cold profile) and a second (warm) window against the demo's plan page.
// Run under Xvfb: xvfb-run -a build/dev/bin/webview_window_bench
#include "platform/webview_window.h"

#include "../../demo/panel/demo_panel.h"

#include <QGuiApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace tavren;
using namespace Qt::StringLiterals;

namespace {

// Reads this process's own kB figure and converts it, so 46080 kB gives 45.0. Returns -1 if the
// file can't be read or has no such line.
double pssMiB()
{
    QFile file(u"/proc/self/smaps_rollup"_s);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.startsWith("Pss:"))
            return line.mid(4).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

bool mapsWebEngine()
{
    QFile file(u"/proc/self/maps"_s);
    return file.open(QIODevice::ReadOnly) && file.readAll().contains("WebEngine");
}

// Runs a nested event loop until the signal arrives for this id, and returns false after limitMs.
// Signals for other windows are ignored, and one emitted before this call is missed.
template <class Signal> bool waitFor(Signal signal, int id, int limitMs)
{
    QEventLoop loop;
    bool seen = false;
    auto connection = QObject::connect(&WebViewWindows::instance(), signal, &loop, [&](int got) {
        if (got == id) {
            seen = true;
            loop.quit();
        }
    });
    // With the loop as context, the timer is dropped if the loop is destroyed first.
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(connection);
    return seen;
}

// A time stays at -1 when its signal never arrived.
struct Timing {
    double shownMs = -1;
    double loadedMs = -1;
};

Timing openAndClose(const QUrl &url, const QString &profile)
{
    auto &windows = WebViewWindows::instance();
    Timing timing;
    QElapsedTimer clock;
    int id = 0;
    // Connected before open() because the window may be shown while waitFor() is still waiting for
    // the page to load. The handler captures id by reference, so it compares against the value
    // open() assigns later, and it keeps only the first matching time.
    QObject::connect(&windows, &WebViewWindows::shown, &windows, [&](int got) {
        if (got == id && timing.shownMs < 0)
            timing.shownMs = double(clock.nsecsElapsed()) / 1e6;
    });
    clock.start();
    WebViewWindowOptions options;
    options.url = url;
    options.token = u"bench-token"_s;
    options.profileFolder = profile;
    id = windows.open(options);
    if (waitFor(&WebViewWindows::loaded, id, 60000))
        timing.loadedMs = double(clock.nsecsElapsed()) / 1e6;
    // The window is closed even when loading timed out, and its closing is awaited so that the
    // caller's next memory reading comes afterwards.
    windows.close(id);
    waitFor(&WebViewWindows::closed, id, 30000);
    // The handler refers to locals of this function, while its context object outlives the call.
    // Left connected, it would run for the next window with dangling references.
    QObject::disconnect(&windows, &WebViewWindows::shown, &windows, nullptr);
    return timing;
}

} // namespace

int main(int argc, char *argv[])
{
    // Must come before the QGuiApplication constructor, which picks the platform plugin.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    demo::DemoPanel panel;
    if (!panel.start(demo::DemoPanelOptions::ephemeral())) {
        std::fprintf(stderr, "demo: %s\n", panel.lastError().c_str());
        return 1;
    }
    WebViewWindows::instance().setProgram(QCoreApplication::applicationDirPath() + u"/tavren-pro"_s);
    WebViewWindows::instance().setBrowserOpener([](const QUrl &) { std::puts("no web view: browser"); });
    if (!WebViewWindows::instance().isAvailable()) {
        std::fprintf(stderr, "the web engine library is not built\n");
        return 1;
    }
    // Both windows share this folder: it is empty for the first and holds whatever that one left
    // for the second.
    QTemporaryDir profile;
    const QUrl url(QString::fromStdString(panel.apiBase()) + u"/#/plan/2"_s);

    // Taken once the panel is running, so the panel's startup memory is part of the baseline and
    // not of the differences.
    const double before = pssMiB();
    const Timing cold = openAndClose(url, profile.path());
    const double afterFirst = pssMiB();
    const Timing warm = openAndClose(url, profile.path());
    const double afterSecond = pssMiB();

    // Both signed differences are against the first reading: 60.00, 60.25 and 60.40 MiB print
    // +0.25 and +0.40.
    std::printf("main process PSS: before %.2f MiB, after one window %.2f MiB (%+.2f), after two %.2f MiB (%+.2f)\n",
                before, afterFirst, afterFirst - before, afterSecond, afterSecond - before);
    std::printf("main process maps the web engine: %s\n", mapsWebEngine() ? "yes" : "no");
    std::printf("press to window shown: first %.0f ms, second %.0f ms\n", cold.shownMs, warm.shownMs);
    // Loading in 900 ms and then 600 ms gives a ratio of 1.50; it prints 0.00 if the second page
    // never loaded.
    std::printf("press to page loaded:  first %.0f ms, second %.0f ms (ratio first/second %.2f)\n", cold.loadedMs,
                warm.loadedMs, warm.loadedMs > 0 ? cold.loadedMs / warm.loadedMs : 0.0);
    return 0;
}
