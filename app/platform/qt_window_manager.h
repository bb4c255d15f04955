#pragma once

#include "platform/window_manager.h"

#include <QObject>
#include <QPointer>

#include <QQuickWindow>

namespace tavren {

// The window facility over the root's QQuickWindow. The facility exists before the window:
// requests made earlier are applied once the root attaches its window.
class QtWindowManager : public QObject, public WindowManager {
    Q_OBJECT
public:
    void attach(QQuickWindow *window);
    QQuickWindow *window() const { return m_window; }

    QCoro::Task<> ensureInitialized() override;
    QCoro::Task<> setPreventClose(bool prevent) override;
    bool isPreventClose() const override { return m_preventClose; }
    void waitUntilReadyToShow(const WindowOptions &options, std::function<QCoro::Task<>()> callback) override;
    QCoro::Task<> show() override;
    QCoro::Task<> hide() override;
    QCoro::Task<> focus() override;
    QCoro::Task<> close() override;
    QCoro::Task<> setSize(QSize size) override;
    QCoro::Task<> setMinimumSize(QSize size) override;
    QCoro::Task<> center() override;
    QCoro::Task<> startDragging() override;
    bool isVisible() const override;
    QCoro::Task<> minimize() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applyReadyToShow();

    QPointer<QQuickWindow> m_window;
    // Compared against in the event filter, which also sees a window that is half destroyed.
    QObject *m_watched = nullptr;
    bool m_preventClose = false;
    bool m_closing = false;
    std::optional<WindowOptions> m_pendingOptions;
    std::function<QCoro::Task<>()> m_pendingCallback;
};

} // namespace tavren
