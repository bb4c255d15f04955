// Proxy page with thousands of nodes in one group: time to the first frame after opening, and the
// gaps between frames while scrolling end to end and while delay results arrive. A group of 30
// nodes, measured in the same run, is the baseline. Run under a display (xvfb-run).
#include "screen_harness.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <algorithm>

using namespace tavren;
using namespace tavren::test;
using namespace Qt::StringLiterals;

namespace {
struct Figures {
    double firstFrameMs = 0;
    double scrollMedian = 0;
    double scrollWorst = 0;
    double delaysMedian = 0;
    double delaysWorst = 0;
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Frame gaps while `step` runs once per frame until it answers false.
std::vector<double> frameGaps(QQuickWindow *window, const std::function<bool()> &step)
{
    std::vector<double> gaps;
    QElapsedTimer clock;
    clock.start();
    qint64 last = -1;
    bool going = true;
    auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0)
            gaps.push_back(double(now - last) / 1e6);
        last = now;
        going = step();
        window->update();
    });
    window->update();
    (void)QTest::qWaitFor([&] { return !going; }, 120000);
    QObject::disconnect(connection);
    return gaps;
}

Figures measure(ScreenHarness &harness, int nodes)
{
    Figures figures;
    std::vector<ScriptedClashService::Node> list;
    QStringList names;
    for (int i = 0; i < nodes; ++i) {
        names.append(u"Node %1 · 香港 HK Premium"_s.arg(i + 1));
        list.push_back({names.constLast(), ProxyNodeModel::kNotTested});
    }
    harness.clash->setGroups({{u"节点选择"_s, std::move(list)}});
    harness.clash->setHasProxies(true);

    QQuickWindow *window = harness.rootWindow();
    QElapsedTimer opening;
    bool framed = false;
    auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        QQuickItem *page = harness.currentPage();
        if (!framed && page && page->objectName() == u"proxyPage"_s)
            framed = true;
    });
    opening.start();
    Navigator::instance().push(u"ProxyPage"_s);
    (void)QTest::qWaitFor([&] { return framed; }, 30000);
    figures.firstFrameMs = double(opening.nsecsElapsed()) / 1e6;
    QObject::disconnect(connection);
    QTest::qWait(300);

    auto *list2 = findItem(window->contentItem(), u"groupList"_s);
    const double end = std::max(0.0, list2->property("contentHeight").toDouble() - list2->height());
    double y = 0;
    // Scroll at 3000 px per second of frames (50 px a frame), end to end.
    const auto scroll = frameGaps(window, [&] {
        y = std::min(end, y + 50);
        list2->setProperty("contentY", y);
        return y < end;
    });
    figures.scrollMedian = median(scroll);
    figures.scrollWorst = scroll.empty() ? 0 : *std::max_element(scroll.begin(), scroll.end());

    // 500 delay results in bursts of 10 a frame while the list sits in the middle.
    list2->setProperty("contentY", end / 2);
    ScriptedClashService *clash = harness.clash;
    int given = 0;
    const auto delays = frameGaps(window, [&] {
        for (int i = 0; i < 10 && given < 500; ++i, ++given)
            clash->setDelay(names.at(int(QRandomGenerator::global()->bounded(nodes))),
                            int(QRandomGenerator::global()->bounded(1, 1500)));
        return given < 500;
    });
    figures.delaysMedian = median(delays);
    figures.delaysWorst = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());

    Navigator::instance().pop();
    QTest::qWait(300);
    return figures;
}

void print(const char *what, const Figures &f)
{
    printf("%-22s first frame %7.1f ms | scroll gaps median %5.1f ms worst %6.1f ms | "
           "500 delays gaps median %5.1f ms worst %6.1f ms\n",
           what, f.firstFrameMs, f.scrollMedian, f.scrollWorst, f.delaysMedian, f.delaysWorst);
}
} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int nodes = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 3000;
    ScreenHarness harness;
    harness.start(u"zh_CN"_s, false, true);
    harness.rootWindow()->resize(800, 500);
    harness.rootWindow()->show();
    harness.waitForPage(u"mainScreen"_s);
    QTest::qWait(500);

    const Figures baseline = measure(harness, 30);
    const Figures big = measure(harness, nodes);
    print("30 nodes (baseline)", baseline);
    print(qPrintable(QString::number(nodes) + u" nodes"_s), big);
    printf("ratios: first frame %.2fx, scroll worst %.2fx, delays worst %.2fx\n",
           big.firstFrameMs / std::max(0.1, baseline.firstFrameMs),
           big.scrollWorst / std::max(0.1, baseline.scrollWorst),
           big.delaysWorst / std::max(0.1, baseline.delaysWorst));
    printf("goal: scroll median <= 16 ms, worst <= 50 ms\n");
    harness.stop();
    return 0;
}
