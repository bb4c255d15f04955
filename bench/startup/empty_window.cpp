// Baseline: an empty Qt Quick window, built with the client's flags, marking its first frame.
// With "--qml" the window comes from a one-line QML document through the QML engine, as a
// Qt Quick application's would; without it the window is made in C++ alone.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <cstdio>
#include <cstring>

namespace {
void markFirstFrame(QQuickWindow *window)
{
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [window] {
        QObject::disconnect(window, &QQuickWindow::frameSwapped, nullptr, nullptr);
        std::puts("first-frame");
        std::fflush(stdout);
    });
}
} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--qml") == 0) {
        QQmlApplicationEngine engine;
        engine.loadData("import QtQuick\nWindow { width: 400; height: 600; visible: true }");
        markFirstFrame(qobject_cast<QQuickWindow *>(engine.rootObjects().value(0)));
        return app.exec();
    }
    QQuickWindow window;
    window.resize(400, 600);
    markFirstFrame(&window);
    window.show();
    return app.exec();
}
