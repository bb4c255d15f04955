#pragma once
// The longest stand-still of the GUI thread's event loop while some work runs: the gap between two
// ticks of a 5 ms timer, standing in for frames.
#include <QElapsedTimer>
#include <QTimer>

namespace tavren::bench {

struct Gaps {
    qint64 longest = 0;
    qint64 at = 0; // when the longest gap ended, from the start
    qint64 total = 0;
};

// `run` spins the event loop itself (it awaits the work it starts).
template <class Run> Gaps measure(Run run)
{
    QElapsedTimer clock;
    QElapsedTimer whole;
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    ticks.setInterval(5);
    Gaps gaps;
    ticks.callOnTimeout([&] {
        const qint64 gap = clock.restart();
        if (gap > gaps.longest) {
            gaps.longest = gap;
            gaps.at = whole.elapsed();
        }
    });
    clock.start();
    whole.start();
    ticks.start();
    run();
    gaps.total = whole.elapsed();
    if (clock.elapsed() > gaps.longest) {
        gaps.longest = clock.elapsed();
        gaps.at = gaps.total;
    }
    return gaps;
}

} // namespace tavren::bench
