#pragma once

#include <QColor>
#include <QCoroTask>
#include <QSize>

#include <functional>
#include <optional>
#include <vector>

namespace tavren {

class WindowListener {
public:
    virtual ~WindowListener() = default;
    // With prevent-close on, the close button only reports here.
    virtual void onWindowClose() {}
    virtual void onWindowFocus() {}
    virtual void onWindowBlur() {}
};

struct WindowOptions {
    std::optional<QSize> size;
    bool center = false;
    std::optional<QSize> minimumSize;
    std::optional<QColor> backgroundColor;
};

// The desktop window facility.
class WindowManager {
public:
    virtual ~WindowManager() = default;

    static WindowManager &instance();
    static void setInstance(WindowManager *manager); // tests install a fake

    virtual QCoro::Task<> ensureInitialized() = 0;
    virtual QCoro::Task<> setPreventClose(bool prevent) = 0;
    virtual bool isPreventClose() const = 0;
    // Leaves full screen, un-maximises, restores, applies the options (size, centring, minimum
    // size, background colour), then calls back.
    virtual void waitUntilReadyToShow(const WindowOptions &options,
                                      std::function<QCoro::Task<>()> callback) = 0;
    virtual QCoro::Task<> show() = 0;
    virtual QCoro::Task<> hide() = 0;
    virtual QCoro::Task<> focus() = 0;
    virtual QCoro::Task<> close() = 0;
    virtual QCoro::Task<> setSize(QSize size) = 0;
    virtual QCoro::Task<> setMinimumSize(QSize size) = 0;
    virtual QCoro::Task<> center() = 0;
    virtual QCoro::Task<> startDragging() = 0;
    virtual bool isVisible() const = 0;
    // Where nothing can bring a hidden window back, screens minimise it instead.
    virtual QCoro::Task<> minimize() { co_await hide(); }

    void addListener(WindowListener *listener);
    void removeListener(WindowListener *listener);

protected:
    // Delivered to every listener in registration order; a listener may remove itself meanwhile.
    void emitEvent(void (WindowListener::*event)());

private:
    std::vector<WindowListener *> m_listeners;
};

} // namespace tavren
