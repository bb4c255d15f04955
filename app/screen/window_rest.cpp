#include "window_rest.h"

#include "runtime/service_registry.h"
#include "service/clash_service.h"
#include "shell/navigator.h"

#include <QPixmapCache>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavren {

namespace {
QPointer<ClashService> g_watched;

// Gives back what the hidden screens and the last large frees left behind, once things settle
// (a quick hide and show gives nothing back).
void giveBackLater(QQuickWindow *window)
{
    QTimer::singleShot(2000, window, [window] {
        if (window->isVisible())
            return;
        window->releaseResources();
        if (QQmlEngine *engine = qmlEngine(window))
            engine->trimComponentCache();
        QPixmapCache::clear();
#if defined(__GLIBC__)
        // Freed pages stay with the heap and the threads' arenas (the core's parse of a large
        // subscription leaves tens of MB there); hand them back.
        malloc_trim(0);
#endif
    });
}
// A page left (the node page holds thousands of rows) leaves its objects to the script
// collector and its freed pages with the heap: hand them back once the page is surely gone.
void giveBackAfterPage(QQuickWindow *window)
{
    QTimer::singleShot(3000, window, [window] {
        if (QQmlEngine *engine = qmlEngine(window)) {
            engine->collectGarbage();
            engine->trimComponentCache();
        }
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
    });
}
} // namespace

void restWhileHidden(QQuickWindow *window)
{
    QObject::connect(&Navigator::instance(), &Navigator::popRequested, window,
                     [window] { giveBackAfterPage(window); });
    QObject::connect(window, &QWindow::visibleChanged, window, [window](bool visible) {
        auto &registry = ServiceRegistry::instance();
        if (registry.isRegistered<ClashService>()) {
            ClashService &clash = registry.find<ClashService>();
            clash.setTrafficSampling(visible);
            // A reload of the node list while hidden (the background refresh) frees the old one.
            if (g_watched != &clash) {
                g_watched = &clash;
                QObject::connect(&clash, &ClashService::proxiesChanged, window, [window] {
                    if (!window->isVisible())
                        giveBackLater(window);
                });
            }
        }
        if (!visible)
            giveBackLater(window);
    });
}

} // namespace tavren
