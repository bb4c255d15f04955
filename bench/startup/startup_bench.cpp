// Start-up: process start to the first frame on screen, median of 15 runs, for the client and
// for an empty Qt Quick window; then the client's resident memory 5 s after start.
// Run under Xvfb: xvfb-run -a build/dev/bin/startup_bench
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {
// Returns the milliseconds from just before the process is launched until "first-frame" appears in
// its output, so process creation counts. Returns -1 if the program fails to start, exits without
// the marker or stays silent for 20 s.
double firstFrameMs(const QString &program, const QProcessEnvironment &env, const QStringList &arguments = {})
{
    QProcess process;
    process.setProcessEnvironment(env);
    // The marker is found whether the program writes it to stdout or stderr.
    process.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    double ms = -1;
    QByteArray seen;
    while (clock.elapsed() < 20000 && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(50);
        // Output is accumulated because one read may end in the middle of the marker.
        seen += process.readAll();
        if (seen.contains("first-frame")) {
            ms = double(clock.nsecsElapsed()) / 1e6;
            break;
        }
    }
    process.kill();
    // Reaps the killed process so that it can't overlap with the next measurement.
    process.waitForFinished();
    return ms;
}

// Takes a copy, so sorting leaves the caller's list alone. An even count gives the upper middle
// value: {1, 2, 3, 4} gives 3.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? -1 : values.at(values.size() / 2);
}

// Returns a field in kB, or -1 if the file can't be read or lacks it. Pass the name with its
// colon: "Pss:" doesn't match "Pss_Anon:". For "Rss:   46080 kB", cutting the name, trimming and
// splitting leaves 46080.
qint64 smapsField(qint64 pid, const char *field)
{
    QFile file(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString dir = QCoreApplication::applicationDirPath();
    const QString client = dir + QStringLiteral("/tavren-pro");
    const QString empty = dir + QStringLiteral("/empty_window");
    QTemporaryDir data;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
    env.insert(QStringLiteral("TAVREN_MARK_FIRST_FRAME"), QStringLiteral("1"));

    // The baseline draws with the client's scene graph (software unless QT_QUICK_BACKEND says).
    QProcessEnvironment emptyEnv = env;
    if (!emptyEnv.contains(QStringLiteral("QT_QUICK_BACKEND")))
        emptyEnv.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));

    const int runs = 15;
    QList<double> clientMs, qmlMs, cppMs;
    // The three programs take turns, so a slow change in machine load falls on all of them alike.
    for (int i = 0; i < runs; ++i) {
        qmlMs << firstFrameMs(empty, emptyEnv, {QStringLiteral("--qml")});
        cppMs << firstFrameMs(empty, emptyEnv);
        clientMs << firstFrameMs(client, env);
    }
    const double c = median(clientMs), q = median(qmlMs), w = median(cppMs);
    std::printf("first frame, median of %d runs:\n", runs);
    std::printf("  client                              %6.1f ms\n", c);
    std::printf("  empty Qt Quick window (QML)         %6.1f ms  ratio %.2f (target <= 1.5)\n", q,
                q > 0 ? c / q : -1);
    std::printf("  empty QQuickWindow (C++, no engine) %6.1f ms  ratio %.2f\n", w, w > 0 ? c / w : -1);

    QProcess process;
    process.setProcessEnvironment(env);
    process.start(client, {});
    process.waitForStarted();
    QElapsedTimer clock;
    clock.start();
    // Waiting on output also drains the client's pipes, so it can't stall on a full one during the
    // 5 s.
    while (clock.elapsed() < 5000)
        process.waitForReadyRead(100);
    // Both fields must be read before the kill, while the pid still has a /proc entry.
    const qint64 rss = smapsField(process.processId(), "Rss:");
    const qint64 pss = smapsField(process.processId(), "Pss:");
    process.kill();
    process.waitForFinished();
    std::printf("client 5 s after start: RSS %.1f MB, PSS %.1f MB (target PSS <= 45 MB)\n", rss / 1024.0,
                pss / 1024.0);
    return 0;
}
