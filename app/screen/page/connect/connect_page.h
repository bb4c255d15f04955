#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QVariant>

#include <vector>

namespace tavren {

class ClashService;
Q_MOC_INCLUDE("service/clash_service.h")

// What the connect page draws from the core service's state, and what its controls ask of it.
// The page keeps nothing: every value is read again from the service on each draw.
class ConnectPageState : public QObject {
    Q_OBJECT
    QML_ELEMENT
public:
    using QObject::QObject;

    // The switch is on exactly for the mode "global"; no record or no mode counts as "rule".
    Q_INVOKABLE static bool isGlobal(const QVariant &configEntity);
    Q_INVOKABLE static QString modeLabel(bool global);
    Q_INVOKABLE static QString nodeLabel(const QString &nowProxyName);

    // Mode switch moved to `global`: the core decides, the switch follows its record.
    Q_INVOKABLE void changeMode(tavren::ClashService *clashService, bool global);
    // Written when a power press has been handled, whatever its outcome.
    Q_INVOKABLE void logPowerDone(bool wasEnabled);
    // A speed as the service samples it (KB per second) in the largest unit that keeps it at
    // least 1: "512 B/s", "1.2 KB/s", "3.4 MB/s", "1.0 GB/s".
    Q_INVOKABLE static QString speedText(double kilobytesPerSecond);
};

// The upload and download speeds of the last 60 samples (one a second) as two lines, drawn by
// the scene graph. The newest sample is at the right; the scale follows the largest sample shown.
class SpeedGraph : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tavren::ClashService *service READ service WRITE setService NOTIFY serviceChanged)
    Q_PROPERTY(QColor uploadColor MEMBER m_uploadColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor downloadColor MEMBER m_downloadColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor gridColor MEMBER m_gridColor NOTIFY colorsChanged)
    // Bytes per second at the top of the graph.
    Q_PROPERTY(double scale READ scale NOTIFY samplesChanged)
    Q_PROPERTY(int sampleCount READ sampleCount NOTIFY samplesChanged)
public:
    static constexpr int kSamples = 60;

    explicit SpeedGraph(QQuickItem *parent = nullptr);

    ClashService *service() const { return m_service; }
    void setService(ClashService *service);
    double scale() const;
    int sampleCount() const { return int(m_up.size()); }
    // Adds one sample, in bytes per second.
    Q_INVOKABLE void addSample(double upload, double download);

signals:
    void serviceChanged();
    void colorsChanged();
    void samplesChanged();

protected:
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override;

private:
    QPointer<ClashService> m_service;
    QMetaObject::Connection m_watch;
    std::vector<double> m_up;
    std::vector<double> m_down;
    QColor m_uploadColor{0x42, 0xA5, 0xF5};
    QColor m_downloadColor{0x66, 0xBB, 0x6A};
    QColor m_gridColor{0x9E, 0x9E, 0x9E, 0x50};
};

} // namespace tavren
