// The executable: process set-up and the application object, then the module takes over.
#include "shell/main.h"

// Linux desktops get the tray over D-Bus: no widgets in the process. Elsewhere the tray is
// QSystemTrayIcon, which needs the widgets' application object.
#ifdef Q_OS_LINUX
#include <QGuiApplication>
using Application = QGuiApplication;
#else
#include <QApplication>
using Application = QApplication;
#endif

#include <cstring>

int main(int argc, char *argv[])
{
    QCoreApplication::setOrganizationName(QStringLiteral("com.morvent"));
    QCoreApplication::setApplicationName(QStringLiteral("tavrenpro"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TAVREN_VERSION));
    // Desktops match the window to its desktop entry by this name (and on X11 by WM_CLASS,
    // which is the application name).
    QGuiApplication::setDesktopFileName(QStringLiteral("com.morvent.tavrenpro"));
    // Closing the last window only hides it to the tray.
    Application::setQuitOnLastWindowClosed(false);
    // A web view window's process: the web engine shares its GL contexts, set before the
    // application object exists.
    if (argc > 1 && std::strcmp(argv[1], tavren::kWebViewArgument) == 0)
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    Application app(argc, argv);
    return tavren::runModule(app.arguments().mid(1));
}
