// Baseline: an empty Qt Quick window, built with the client's flags, marking its first frame.
#include <QGuiApplication>
#include <QQuickWindow>

#include <cstdio>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QQuickWindow window;
    window.resize(400, 600);
    QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&window] {
        QObject::disconnect(&window, &QQuickWindow::frameSwapped, nullptr, nullptr);
        std::puts("first-frame");
        std::fflush(stdout);
    });
    window.show();
    return app.exec();
}
