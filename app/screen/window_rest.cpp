#include "window_rest.h"

#include "runtime/service_registry.h"
#include "service/clash_service.h"

#include <QPixmapCache>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavren {

void restWhileHidden(QQuickWindow *window)
{
    QObject::connect(window, &QWindow::visibleChanged, window, [window](bool visible) {
        auto &registry = ServiceRegistry::instance();
        if (registry.isRegistered<ClashService>())
            registry.find<ClashService>().setTrafficSampling(visible);
        if (visible)
            return;
        // After the hide has settled (a quick hide and show gives nothing back).
        QTimer::singleShot(2000, window, [window] {
            if (window->isVisible())
                return;
            window->releaseResources();
            if (QQmlEngine *engine = qmlEngine(window))
                engine->trimComponentCache();
            QPixmapCache::clear();
#if defined(__GLIBC__)
            // The heap keeps freed pages of the screens' objects; hand them back.
            malloc_trim(0);
#endif
        });
    });
}

} // namespace tavren
