// Benchmark of the trace grid (offscreen): the cost of a timer tick that takes in a million new
// entries, the cost of scrolling to a row and painting the visible rows with ten million entries
// in the trace, and the grid's own memory per entry shown. Then the line timeline, on a second
// window whose ten million entries arrived as a line brings them (reads of 1 to 64 bytes at
// 115200 baud, pauses, line events, breaks and errors): the index's take-in and memory, and the
// frame (scroll to a row, paint the grid and, when shown, the strip) with the strip hidden and
// shown. Prints its figures; checks nothing.
//
// Memory: the document's trace is filled first, so what the ticks add on top (heap in use, from
// mallinfo2, and resident size) is the grid's own: the model's block cache, the header's row
// records and whatever Qt keeps per row.

#include "engine/DocTraceSource.h"
#include "engine/KestrelDoc.h"
#include "ui/portwindow/ChildFrm.h"
#include "ui/traceview/FindBar.h"
#include "ui/app/QtHost.h"
#include "ui/traceview/LineTimeline.h"
#include "ui/traceview/kestrelView.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <malloc.h>
#include <random>
#include <unistd.h>
#include <vector>

namespace {

using kestrel::trace::TraceCode;

constexpr std::size_t kTickEntries = 1'000'000;
constexpr int kTicks = 10;
constexpr int kScrollFrames = 300;

double Ms(const QElapsedTimer& timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

// CPU time of this thread, in ms: unlike the wall clock it does not count the time the thread
// waited for a core on a loaded machine.
double ThreadCpuMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

std::size_t HeapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::size_t ResidentBytes() {
    long pages = 0;
    long resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    return std::size_t(resident) * std::size_t(::sysconf(_SC_PAGESIZE));
}

struct Stats {
    double median;
    double p99;
    double max;
};

Stats Summarise(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        return samples[std::min(samples.size() - 1, std::size_t(q * double(samples.size())))];
    };
    return {at(0.5), at(0.99), samples.back()};
}

// A realistic mix: mostly received bytes, some line events and forwarded bytes, which widen
// columns.
std::vector<TraceCode> MakeCodes(std::size_t count, std::mt19937& rng) {
    std::vector<TraceCode> codes(count);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> kind(0, 99);
    for (TraceCode& code : codes) {
        const int k = kind(rng);
        code = k < 95   ? kestrel::trace::ReceivedByte(std::uint8_t(byte(rng)))
               : k < 98 ? kestrel::trace::ForwardedByte(std::uint8_t(byte(rng)))
                        : TraceCode(kestrel::trace::kCtsOn + k % 14);
    }
    return codes;
}

// Fills a document's trace with `count` entries as a line at 115200 baud brings them: reads of 1
// to 64 entries about 87 us a byte apart, now and then a pause of up to half a second, and about
// one entry in a hundred a line event (levels toggling), a break pair or an error.
void FillAsALine(CKestrelDoc* doc, std::size_t count, std::mt19937& rng) {
    using namespace kestrel::trace;
    std::uniform_int_distribution<int> readLength(1, 64);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> pauseMs(5, 500);
    std::uniform_int_distribution<int> line(0, 3);
    const TraceCode rises[4] = {kCtsOn, kDsrOn, kRiOn, kRlsdOn};
    std::array<bool, 4> up{};
    std::vector<TraceCode> read;
    ArrivalTime time = NowArrivalTime() - ArrivalTime(3600) * 1'000'000;
    CCriticalSectionLock lock(doc->m_csTrace);
    for (std::size_t done = 0; done < count;) {
        read.clear();
        const std::size_t length =
            std::min<std::size_t>(std::size_t(readLength(rng)), count - done);
        while (read.size() < length) {
            const int p = percent(rng);
            if (p == 0) {
                const int which = line(rng);
                up[std::size_t(which)] = !up[std::size_t(which)];
                read.push_back(TraceCode(rises[which] + (up[std::size_t(which)] ? 0 : 1)));
            } else if (p == 1 && read.size() + 2 <= length) {
                read.insert(read.end(), {kBrk, kBrk});
            } else if (p == 2) {
                read.push_back(kErr);
            } else {
                read.push_back(p < 90 ? ReceivedByte(std::uint8_t(byte(rng)))
                                      : ForwardedByte(std::uint8_t(byte(rng))));
            }
        }
        time += ArrivalTime(read.size()) * 87 + (percent(rng) == 0 ? pauseMs(rng) * 1000 : 0);
        doc->m_traceLines.Append(read.data(), read.size(), time);
        done += read.size();
    }
}

// Scrolls to a random row and paints the grid, and the strip when it is shown, frame after frame;
// thread cpu time per frame into cpuMs.
std::vector<double> ScrollFrames(CKestrelView* view, CLineTimeline* strip, std::mt19937& rng,
                                 std::vector<double>& cpuMs) {
    std::vector<double> frameMs;
    std::uniform_int_distribution<int> rowOf(0, view->model()->rowCount() - 1);
    for (int i = 0; i < kScrollFrames; ++i) {
        const int row = i == 0 ? 0 : i == 1 ? view->model()->rowCount() - 1 : rowOf(rng);
        QElapsedTimer timer;
        timer.start();
        const double cpu = ThreadCpuMs();
        view->scrollTo(view->model()->index(row, 0), QAbstractItemView::PositionAtCenter);
        const QPixmap grid = view->viewport()->grab();
        const QPixmap lines = strip->isVisible() ? strip->grab() : QPixmap();
        frameMs.push_back(Ms(timer));
        cpuMs.push_back(ThreadCpuMs() - cpu);
        if (grid.isNull() || (strip->isVisible() && lines.isNull())) {
            std::printf("grab failed\n");
            std::exit(1);
        }
    }
    return frameMs;
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    QTemporaryDir profileDir;
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, profileDir.path());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, profileDir.path());
    CQtHost host;
    g_pHost = &host;

    auto* doc = new CKestrelDoc("benchport");
    auto* frame = new CChildFrame(doc);
    doc->OnNewDocument();
    frame->setWindowTitle(QStringLiteral("Kestrel1"));
    frame->resize(900, 700);
    frame->show();
    frame->OnInitialUpdate();
    QApplication::processEvents();
    CKestrelView* view = frame->GetView();

    std::mt19937 rng(20240607);
    const std::vector<TraceCode> block = MakeCodes(kTickEntries, rng);

    // Each tick follows the append of one more million entries. Memory is counted around the
    // ticks (and their paints) only, so the document's growth, which happens in the appends, is
    // left out: what remains is held by the grid.
    std::vector<double> tickMs;
    std::vector<double> tickCpuMs;
    std::vector<double> tickPaintMs;
    long long heapOwn = 0;
    long long rssOwn = 0;
    for (int i = 0; i < kTicks; ++i) {
        doc->AppendTraceCodes(block.data(), block.size());
        const std::size_t heapBefore = HeapInUse();
        const std::size_t rssBefore = ResidentBytes();
        QElapsedTimer timer;
        timer.start();
        const double cpu = ThreadCpuMs();
        view->OnTimer();
        tickMs.push_back(Ms(timer));
        tickCpuMs.push_back(ThreadCpuMs() - cpu);
        view->viewport()->repaint();
        tickPaintMs.push_back(Ms(timer));
        heapOwn += (long long)HeapInUse() - (long long)heapBefore;
        rssOwn += (long long)ResidentBytes() - (long long)rssBefore;
    }
    const std::size_t docBytes = doc->m_traceLines.MemoryBytes();
    const std::size_t shown = std::size_t(view->LastShown() + 1);

    // Scrolling with ten million entries shown: each frame scrolls to a random row and paints.
    std::vector<double> frameMs;
    std::vector<double> frameCpuMs;
    std::uniform_int_distribution<int> rowOf(0, view->model()->rowCount() - 1);
    for (int i = 0; i < kScrollFrames; ++i) {
        const int row = i == 0 ? 0 : i == 1 ? view->model()->rowCount() - 1 : rowOf(rng);
        QElapsedTimer timer;
        timer.start();
        const double cpu = ThreadCpuMs();
        view->scrollTo(view->model()->index(row, 0), QAbstractItemView::PositionAtCenter);
        const QPixmap pixmap = view->viewport()->grab();
        frameMs.push_back(Ms(timer));
        frameCpuMs.push_back(ThreadCpuMs() - cpu);
        if (pixmap.isNull()) {
            std::printf("grab failed\n");
            return 1;
        }
    }

    // Find over the whole trace: the window's call returns at once, the result comes through the
    // event loop. A sequence that is not there makes the search read every entry; the longest
    // the event loop went without a turn while it ran says whether the window froze.
    std::vector<double> findMs;
    std::vector<double> findCallMs;
    double longestGapMs = 0;
    view->OnFind();
    view->FindBar()->ModeList()->setCurrentIndex(0);
    view->FindBar()->TextBox()->setText(QStringLiteral("DE AD BE EF 01 02 03"));
    for (int run = 0; run < 5; ++run) {
        view->SelectEntries(0, 0);
        QElapsedTimer timer;
        timer.start();
        view->OnFindNext(true);
        findCallMs.push_back(Ms(timer));
        double lastTurn = Ms(timer);
        while (view->IsSearching()) {
            QApplication::processEvents(QEventLoop::AllEvents, 1);
            const double now = Ms(timer);
            longestGapMs = std::max(longestGapMs, now - lastTurn);
            lastTurn = now;
        }
        findMs.push_back(Ms(timer));
    }
    const std::string findStatus = view->FindBar()->Status().toStdString();

    // A full refill (after a switch of the display mode) for comparison.
    frame->OnAsciiData();
    QElapsedTimer refill;
    refill.start();
    view->OnTimer();
    const double refillMs = Ms(refill);

    const Stats tick = Summarise(tickMs);
    const Stats tickCpu = Summarise(tickCpuMs);
    const Stats scrollCpu = Summarise(frameCpuMs);
    const Stats tickPaint = Summarise(tickPaintMs);
    const Stats scroll = Summarise(frameMs);
    std::printf("view_bench: %zu entries shown, viewport %dx%d, %d visible rows\n", shown,
                view->viewport()->width(), view->viewport()->height(),
                view->viewport()->height() / std::max(1, view->rowHeight(0)));
    std::printf("tick of %zu new entries:          median %.1f ms, max %.1f ms (goal <= 50 ms)\n",
                kTickEntries, tick.median, tick.max);
    std::printf("  thread cpu time:                 median %.1f ms, max %.1f ms\n", tickCpu.median,
                tickCpu.max);
    std::printf("tick of %zu new entries + paint:  median %.1f ms, max %.1f ms\n", kTickEntries,
                tickPaint.median, tickPaint.max);
    std::printf("scroll to a row + paint (%d frames): median %.2f ms, p99 %.2f ms, max %.2f ms "
                "(goal <= 16 ms)\n",
                kScrollFrames, scroll.median, scroll.p99, scroll.max);
    std::printf("  thread cpu time:                    median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                scrollCpu.median, scrollCpu.p99, scrollCpu.max);
    std::printf("full refill of %zu entries (display mode switch): %.1f ms\n", shown, refillMs);
    const Stats find = Summarise(findMs);
    const Stats findCall = Summarise(findCallMs);
    std::printf("find over %zu entries, no match (5 runs): median %.1f ms, max %.1f ms "
                "(goal <= 100 ms) [%s]\n",
                shown, find.median, find.max, findStatus.c_str());
    std::printf("  window's call returns in:           median %.2f ms, max %.2f ms; longest "
                "event-loop gap while searching %.1f ms\n",
                findCall.median, findCall.max, longestGapMs);
    std::printf("document trace (not counted below): %.2f bytes/entry\n",
                double(docBytes) / double(shown));
    std::printf("grid's own memory: heap %.3f bytes/entry, rss %.3f bytes/entry "
                "(model cache %zu bytes) (goal <= 2.1)\n",
                double(heapOwn) / double(shown), double(rssOwn) / double(shown),
                view->GetModel()->MemoryBytes());

    frame->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // The line timeline, on a trace that arrived as a line brings it.
    auto* lineDoc = new CKestrelDoc("benchlines");
    auto* lineFrame = new CChildFrame(lineDoc);
    lineDoc->OnNewDocument();
    lineFrame->setWindowTitle(QStringLiteral("Kestrel2"));
    lineFrame->resize(900, 700);
    lineFrame->show();
    lineFrame->OnInitialUpdate();
    QApplication::processEvents();
    FillAsALine(lineDoc, kTicks * kTickEntries, rng);
    CKestrelView* lineView = lineFrame->GetView();
    CLineTimeline* strip = lineFrame->GetLineTimeline();
    // The window's tick takes the entries in, the strip's index with them (shown or not).
    QElapsedTimer lineTick;
    lineTick.start();
    lineView->OnTimer();
    const double lineTickMs = Ms(lineTick);
    // The index alone, on the same trace.
    CDocTraceSource lineSource(*lineDoc);
    kestrel::ui::CLineTimelineIndex index;
    QElapsedTimer takeIn;
    takeIn.start();
    index.TakeIn(lineSource);
    const double takeInMs = Ms(takeIn);
    const std::size_t lineEntries = std::size_t(lineDoc->GetTraceCount());

    std::vector<double> hiddenCpuMs;
    const Stats withoutStrip = Summarise(ScrollFrames(lineView, strip, rng, hiddenCpuMs));
    lineFrame->OnLineTimeline();
    QApplication::processEvents();
    std::vector<double> shownCpuMs;
    const Stats withStrip = Summarise(ScrollFrames(lineView, strip, rng, shownCpuMs));
    std::vector<double> stripMs;
    std::vector<double> stripCpuMs;
    for (int i = 0; i < kScrollFrames; ++i) {
        QElapsedTimer timer;
        timer.start();
        const double cpu = ThreadCpuMs();
        const QPixmap lines = strip->grab();
        stripMs.push_back(Ms(timer));
        stripCpuMs.push_back(ThreadCpuMs() - cpu);
    }
    const Stats stripPaint = Summarise(stripMs);
    std::printf("line timeline, %zu entries arrived as a line brings them, strip %dx%d:\n",
                lineEntries, strip->width(), strip->height());
    std::printf("  window's tick of all %zu entries, index included: %.1f ms; index alone %.1f ms "
                "(%.2f ms per million), %.3f bytes/entry\n",
                lineEntries, lineTickMs, takeInMs, takeInMs * 1e6 / double(lineEntries),
                double(index.MemoryBytes()) / double(lineEntries));
    std::printf("  scroll to a row + paint, strip hidden (%d frames): median %.2f ms, p99 %.2f ms, "
                "max %.2f ms\n",
                kScrollFrames, withoutStrip.median, withoutStrip.p99, withoutStrip.max);
    std::printf("  scroll to a row + paint, strip shown  (%d frames): median %.2f ms, p99 %.2f ms, "
                "max %.2f ms (goal <= 16 ms)\n",
                kScrollFrames, withStrip.median, withStrip.p99, withStrip.max);
    std::printf("    thread cpu time, hidden / shown: median %.2f / %.2f ms\n",
                Summarise(hiddenCpuMs).median, Summarise(shownCpuMs).median);
    std::printf("  the strip's paint alone: median %.2f ms, max %.2f ms; thread cpu time median "
                "%.2f ms\n",
                stripPaint.median, stripPaint.max, Summarise(stripCpuMs).median);
    lineFrame->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    g_pHost = nullptr;
    return 0;
}
