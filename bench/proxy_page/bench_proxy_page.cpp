// Proxy page with thousands of nodes in one group: time to the first frame after opening, and the
// gaps between frames while scrolling, while delay results arrive, and while both happen at once
// (a 500-node delay test during a scroll). A group of 30 nodes, measured in the same run, is the
// baseline. Run under a display:
//   xvfb-run -a build/release/bench/bin/bench_proxy_page [NODES...]   (default 3000 20000)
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
    double bothMedian = 0;
    double bothWorst = 0;
    double searchMs = 0;
};

// Time from a change of the search text to the next frame drawn.
double searchFrame(QQuickWindow *window, QQuickItem *field, const QString &text)
{
    bool framed = false;
    QElapsedTimer clock;
    auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { framed = true; });
    clock.start();
    field->setProperty("text", text);
    window->update();
    (void)QTest::qWaitFor([&] { return framed; }, 30000);
    QObject::disconnect(connection);
    return double(clock.nsecsElapsed()) / 1e6;
}

double worst(const std::vector<double> &gaps)
{
    return gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
}

// Scrolling goes 50 px a frame (3000 px a second at 60 frames), for at most this many frames.
constexpr int kScrollFrames = 1500;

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
    int frames = 0;
    // From the top, 50 px a frame, to the end or for kScrollFrames frames.
    const auto scroll = frameGaps(window, [&] {
        y = std::min(end, y + 50);
        list2->setProperty("contentY", y);
        return y < end && ++frames < kScrollFrames;
    });
    figures.scrollMedian = median(scroll);
    figures.scrollWorst = worst(scroll);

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
    figures.delaysWorst = worst(delays);

    // A 500-node delay test while the list scrolls: results for random nodes, visible or not,
    // 10 a frame, scrolling 50 px a frame from a quarter of the way down for 200 frames.
    y = end / 4;
    given = 0;
    frames = 0;
    const auto both = frameGaps(window, [&] {
        y = std::min(end, y + 50);
        list2->setProperty("contentY", y);
        for (int i = 0; i < 10 && given < 500; ++i, ++given)
            clash->setDelay(names.at(int(QRandomGenerator::global()->bounded(nodes))),
                            int(QRandomGenerator::global()->bounded(1, 1500)));
        return ++frames < 200 || given < 500;
    });
    figures.bothMedian = median(both);
    figures.bothWorst = worst(both);

    // Typing "node 12" into the search, a few keys, then clearing it: the slowest key.
    if (QQuickItem *search = findItem(window->contentItem(), u"nodeSearch"_s)) {
        for (const QString &typed : {u"n"_s, u"node"_s, u"node 1"_s, u"node 12"_s, QString()})
            figures.searchMs = std::max(figures.searchMs, searchFrame(window, search, typed));
    }

    Navigator::instance().pop();
    QTest::qWait(300);
    return figures;
}

void print(const char *what, const Figures &f)
{
    printf("%-20s first frame %7.1f ms | scroll median %5.1f worst %6.1f | 500 delays median %5.1f "
           "worst %6.1f | both at once median %5.1f worst %6.1f | search key worst %6.1f ms\n",
           what, f.firstFrameMs, f.scrollMedian, f.scrollWorst, f.delaysMedian, f.delaysWorst, f.bothMedian,
           f.bothWorst, f.searchMs);
}
} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(QString::fromLocal8Bit(argv[i]).toInt());
    if (sizes.empty())
        sizes = {3000, 20000};
    ScreenHarness harness;
    harness.start(u"zh_CN"_s, false, true);
    harness.rootWindow()->resize(800, 500);
    harness.rootWindow()->show();
    harness.waitForPage(u"mainScreen"_s);
    QTest::qWait(500);

    const Figures baseline = measure(harness, 30);
    print("30 nodes (baseline)", baseline);
    const auto ratio = [](double big, double base) { return big / std::max(0.1, base); };
    for (const int nodes : sizes) {
        const Figures big = measure(harness, nodes);
        print(qPrintable(QString::number(nodes) + u" nodes"_s), big);
        printf("  ratios to baseline: first frame %.2fx, scroll worst %.2fx, delays worst %.2fx, both worst %.2fx\n",
               ratio(big.firstFrameMs, baseline.firstFrameMs), ratio(big.scrollWorst, baseline.scrollWorst),
               ratio(big.delaysWorst, baseline.delaysWorst), ratio(big.bothWorst, baseline.bothWorst));
        const bool met = big.firstFrameMs <= 50 && big.bothMedian <= 16.7 && big.bothWorst <= 33 &&
                         big.scrollMedian <= 16.7 && big.scrollWorst <= 33;
        printf("  goal (first frame <= 50 ms, median gap <= 16.7 ms, worst <= 33 ms): %s\n", met ? "met" : "NOT met");
    }
    printf("(scrolling: 50 px a frame, at most %d frames; the window is 800 x 500)\n", kScrollFrames);
    harness.stop();
    return 0;
}
