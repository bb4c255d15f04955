/*
 * Supplies the connect page's labels, its mode switch and its live speed graph. The page state
 * formats the values it is handed, passes a mode change to the service and then starts a refresh
 * of the node name. The graph listens to the service's download signal, keeps the newest samples
 * in two vectors of equal length and asks for a repaint. The paint step reads both vectors and the
 * scale, and fills either a painted image or three geometry nodes.
 */
#include "screen/page/connect/connect_page.h"

#include "runtime/async.h"
#include "runtime/logging.h"
#include "service/clash_service.h"
#include "translation/clash_translation.h"

#include <QPainter>
#include <QtMath>
#include <QPainterPath>
#include <QQuickWindow>
#include <QSGFlatColorMaterial>
#include <QSGGeometryNode>
#include <QSGImageNode>
#include <QSGRendererInterface>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace tavren {

bool ConnectPageState::isGlobal(const QVariant &configEntity)
{
    // A value that holds no map converts to an empty one, and its lookup gives an invalid variant,
    // which counts as null. The comparison below is case-sensitive: "Global" leaves the switch
    // off.
    const QVariant mode = configEntity.toMap().value(u"mode"_s);
    const QString value = mode.isNull() ? u"rule"_s : mode.toString();
    return value == u"global"_s;
}

QString ConnectPageState::modeLabel(bool global)
{
    return translate(global ? u"全局模式"_s : u"规则模式"_s);
}

QString ConnectPageState::nodeLabel(const QString &nowProxyName)
{
    return nowProxyName.isEmpty() ? translate(u"选择节点"_s) : nowProxyName;
}

void ConnectPageState::changeMode(ClashService *clashService, bool global)
{
    if (!clashService)
        return;
    try {
        // A failed change is only logged, so the node name is refreshed on both paths.
        clashService->changeConfigField(u"mode"_s, global ? "global" : "rule");
    } catch (const std::exception &e) {
        qCWarning(lcConnect).noquote() << u"mode change not read back: "_s + QString::fromUtf8(e.what());
    }
    // Its answer is not waited for.
    startDetached(clashService->updateNowProxyName(), "update node name");
}

void ConnectPageState::logPowerDone(bool wasEnabled)
{
    qCDebug(lcConnect).noquote() << (wasEnabled ? u"clear proxy ok"_s : u"set proxy ok"_s);
}

QString ConnectPageState::speedText(double kilobytesPerSecond)
{
    // Negative speeds count as 0. An input of 0.5 becomes 512 and reads "512 B/s"; 1.2 becomes
    // 1228.8 bytes, goes through one division and reads "1.2 KB/s".
    double value = std::max(0.0, kilobytesPerSecond) * 1024.0;
    if (value < 1024.0)
        return QString::number(qRound64(value)) + u" B/s"_s;
    static const char16_t *const units[] = {u"KB/s", u"MB/s", u"GB/s"};
    int unit = 0;
    value /= 1024.0;
    // 1023.96 KB/s would read "1024.0 KB/s": the unit goes up where the rounded text would.
    while (unit < 2 && value >= 1023.95) {
        // 1023.96 KB/s becomes 0.99996 here and reads "1.0 MB/s". The bound on unit keeps the
        // index inside the table, so larger speeds stay in GB/s.
        value /= 1024.0;
        ++unit;
    }
    return QString::number(value, 'f', 1) + u' ' + QString::fromUtf16(units[unit]);
}

SpeedGraph::SpeedGraph(QQuickItem *parent) : QQuickItem(parent)
{
    // Without this flag the scene graph does not call updatePaintNode.
    setFlag(ItemHasContents, true);
    connect(this, &SpeedGraph::colorsChanged, this, &QQuickItem::update);
}

void SpeedGraph::setService(ClashService *service)
{
    if (m_service == service)
        return;
    // The old service must stop feeding samples before the new one starts. Samples already taken
    // stay in the graph, and a null service just adds no more.
    disconnect(m_watch);
    m_service = service;
    // Both values are written before the download signal of each sample.
    if (service)
        m_watch = connect(service, &ClashService::downloadSpeedChanged, this, [this] {
            if (m_service)
                addSample(m_service->uploadSpeed() * 1024.0, m_service->downloadSpeed() * 1024.0);
        });
    emit serviceChanged();
}

void SpeedGraph::addSample(double upload, double download)
{
    // Both vectors grow and shrink together, because scale() and sampleCount() take the length of
    // m_up for both. The 61st sample pushes out the oldest one.
    m_up.push_back(std::max(0.0, upload));
    m_down.push_back(std::max(0.0, download));
    if (m_up.size() > size_t(kSamples)) {
        m_up.erase(m_up.begin());
        m_down.erase(m_down.begin());
    }
    emit samplesChanged();
    update();
}

double SpeedGraph::scale() const
{
    double top = 1024.0; // 1 KB/s: an idle line lies at the bottom, not in the middle
    for (size_t i = 0; i < m_up.size(); ++i)
        top = std::max({top, m_up[i], m_down[i]});
    // The headroom keeps the peak below the upper edge: a peak of 2048 gives 2355.2, so its point
    // lies at about 87% of the height.
    return top * 1.15;
}

namespace {
// Returns the child at the given position, made on first use. A new node is appended, so callers
// must ask for positions in rising order from 0. Mode and width count only when the node is made.
QSGGeometryNode *lineNode(QSGNode *parent, int child, QSGGeometry::DrawingMode mode, float width)
{
    auto *node = static_cast<QSGGeometryNode *>(parent->childAtIndex(child));
    if (!node) {
        node = new QSGGeometryNode;
        auto *geometry = new QSGGeometry(QSGGeometry::defaultAttributes_Point2D(), 0);
        geometry->setDrawingMode(mode);
        geometry->setLineWidth(width);
        node->setGeometry(geometry);
        // With these two flags the node frees its geometry and material when it is deleted.
        node->setFlag(QSGNode::OwnsGeometry);
        node->setMaterial(new QSGFlatColorMaterial);
        node->setFlag(QSGNode::OwnsMaterial);
        parent->appendChildNode(node);
    }
    return node;
}

void setColor(QSGGeometryNode *node, const QColor &color)
{
    auto *material = static_cast<QSGFlatColorMaterial *>(node->material());
    // An unchanged colour leaves the material clean, which spares the renderer an update on each
    // sample.
    if (material->color() != color) {
        material->setColor(color);
        node->markDirty(QSGNode::DirtyMaterial);
    }
}
} // namespace

// Runs on the render thread while the GUI thread is held in threaded rendering, which is why it
// can read the sample vectors without a lock.
QSGNode *SpeedGraph::updatePaintNode(QSGNode *old, UpdatePaintNodeData *)
{
    const float w = float(width());
    const float h = float(height());
    if (w <= 0 || h <= 0 || !window()) {
        // The old node is ours to delete when null is returned; the next paint with a real size
        // builds a new tree.
        delete old;
        return nullptr;
    }
    const double top = scale();
    const float step = w / float(kSamples - 1);
    auto pointAt = [&](const std::vector<double> &values, int i) {
        const int n = int(values.size());
        // The newest value sits at x = w and each older one a step further left: with w = 590 the
        // step is 10, so three samples lie at 570, 580 and 590. A value of 0 maps to h - 1 and one
        // equal to the scale to 1, which leaves room for the line's width.
        return QPointF(w - float(n - 1 - i) * step, h - 1 - float(values[size_t(i)] / top) * (h - 2));
    };

    // The software renderer draws no geometry of its own: there the lines are painted into an image.
    if (window()->rendererInterface()->graphicsApi() == QSGRendererInterface::Software) {
        auto *image = static_cast<QSGImageNode *>(old);
        if (!image) {
            image = window()->createImageNode();
            // Each repaint makes a new texture; the node owns it, so nothing is freed here.
            image->setOwnsTexture(true);
        }
        const qreal ratio = window()->effectiveDevicePixelRatio();
        // The image is sized in device pixels, while its ratio lets the painter keep item
        // coordinates: 100 by 40 at a ratio of 1.5 gives 150 by 60 pixels.
        QImage picture(QSize(qCeil(w * ratio), qCeil(h * ratio)), QImage::Format_ARGB32_Premultiplied);
        picture.setDevicePixelRatio(ratio);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(m_gridColor, 1));
        painter.drawLine(QPointF(0, h - 0.5), QPointF(w, h - 0.5));
        painter.drawLine(QPointF(0, h / 2), QPointF(w, h / 2));
        for (const auto &[values, color] : {std::pair{&m_down, m_downloadColor}, std::pair{&m_up, m_uploadColor}}) {
            QPolygonF line;
            for (int i = 0; i < int(values->size()); ++i)
                line << pointAt(*values, i);
            painter.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.drawPolyline(line);
        }
        painter.end();
        image->setTexture(window()->createTextureFromImage(picture));
        image->setRect(0, 0, w, h);
        return image;
    }

    QSGNode *root = old ? old : new QSGNode;

    // Grid: the bottom line and the middle of the scale.
    QSGGeometryNode *grid = lineNode(root, 0, QSGGeometry::DrawLines, 1);
    // Two separate lines need two vertices each, as DrawLines takes them in pairs.
    grid->geometry()->allocate(4);
    auto *g = grid->geometry()->vertexDataAsPoint2D();
    g[0].set(0, h - 0.5f);
    g[1].set(w, h - 0.5f);
    g[2].set(0, h / 2);
    g[3].set(w, h / 2);
    // The vertices are changed in place, which the renderer learns only from this mark.
    grid->markDirty(QSGNode::DirtyGeometry);
    setColor(grid, m_gridColor);

    auto drawLine = [&](int child, const std::vector<double> &values, const QColor &color) {
        QSGGeometryNode *line = lineNode(root, child, QSGGeometry::DrawLineStrip, 2);
        const int n = int(values.size());
        // Allocating leaves the vertex contents undefined, so the loop writes all n of them again.
        line->geometry()->allocate(n);
        auto *v = line->geometry()->vertexDataAsPoint2D();
        for (int i = 0; i < n; ++i) {
            const QPointF p = pointAt(values, i);
            v[i].set(float(p.x()), float(p.y()));
        }
        line->markDirty(QSGNode::DirtyGeometry);
        setColor(line, color);
    };
    // The numbers are child positions after the grid at 0; the upload line comes last and lies on
    // top.
    drawLine(1, m_down, m_downloadColor);
    drawLine(2, m_up, m_uploadColor);
    return root;
}

} // namespace tavren
