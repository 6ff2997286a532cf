/*
 * Builds the printed form of a port's trace. The report is written by WriteTraceReport into an
 * anonymous memory file and read back whole as Latin-1 text. That text is then cut into page-sized
 * lists of lines and drawn in a fixed-width font. PrintReportText measures the printer's paint
 * area in character widths and line heights, and passes the resulting limits to PaginateReport, so
 * the layout follows the page and font chosen at print time.
 */
#include "ui/traceview/TracePrint.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QPrinter>

#include "platform/base/Posix.h"

#include <algorithm>
#include <sys/mman.h>
#include <unistd.h>

namespace kestrel::ui {

namespace {

// Point size of the print font; characters per line and lines per page both follow from it.
constexpr qreal kPrintPointSize = 9.0;

} // namespace

QString TraceReportText(kestrel::trace::CTraceSource& source, std::string_view portName,
                        const std::tm& localTime, bool ascii) {
    // The report writer writes to a descriptor; an anonymous memory file lets printing reuse it
    // byte for byte instead of laying the report out a second time.
    const kestrel::platform::CUniqueFd file(::memfd_create("kestrel-report", MFD_CLOEXEC));
    // Any failure gives an empty text rather than a partial one: no memory file, a nonzero return
    // from the report writer, or a rewind that does not land at offset 0.
    if (file.Get() < 0 ||
        kestrel::trace::WriteTraceReport(file.Get(), portName, localTime, ascii, source) != 0 ||
        ::lseek(file.Get(), 0, SEEK_SET) != 0) {
        return {};
    }
    QByteArray bytes;
    char buffer[65536];
    // Reads in 64 KiB chunks until read returns 0 at end of file; a read error drops everything
    // read so far.
    for (;;) {
        const ssize_t n = kestrel::platform::RetryEintr(
            [&] { return ::read(file.Get(), buffer, sizeof buffer); });
        if (n < 0) {
            return {};
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, qsizetype(n));
    }
    // The report is narrow text; bytes above 0x7F are the characters the grid shows for them.
    return QString::fromLatin1(bytes);
}

std::vector<QStringList> PaginateReport(const QString& text, int nCharsPerLine, int nLinesPerPage) {
    // Limits below 1 are raised to 1, so a page too small for one character still makes progress,
    // with one character per line and one line per page.
    nCharsPerLine = std::max(1, nCharsPerLine);
    nLinesPerPage = std::max(1, nLinesPerPage);
    std::vector<QStringList> pages;
    QStringList page;
    const auto addLine = [&](const QString& line) {
        // A page is pushed only when the next line would overflow it, so the last page is still
        // open when the loop ends.
        if (page.size() == nLinesPerPage) {
            pages.push_back(page);
            page.clear();
        }
        page.append(line);
    };
    QStringList lines = text.split(QStringLiteral("\r\n"));
    // The report's last line ends with CR LF, which leaves one empty piece after it.
    if (!lines.isEmpty() && lines.back().isEmpty()) {
        lines.removeLast();
    }
    for (QString& line : lines) {
        for (QChar& ch : line) {
            if (ch.unicode() < 0x20 || ch.unicode() == 0x7F) {
                ch = QLatin1Char('.');
            }
        }
        // An empty line would skip the wrapping loop below and vanish, so it is kept as one blank
        // printed line.
        if (line.isEmpty()) {
            addLine(line);
            continue;
        }
        // For example, a 30-character line with nCharsPerLine 12 gives pieces at 0, 12 and 24, of
        // lengths 12, 12 and 6.
        for (qsizetype from = 0; from < line.size(); from += nCharsPerLine) {
            addLine(line.mid(from, nCharsPerLine));
        }
    }
    // Flushes the open last page; an empty text still yields one empty page, so PrintReportText
    // counts at least one.
    if (!page.isEmpty() || pages.empty()) {
        pages.push_back(page);
    }
    return pages;
}

int PrintReportText(QPrinter& printer, const QString& text) {
    QPainter painter;
    if (!painter.begin(&printer)) {
        return 0;
    }
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(kPrintPointSize);
    painter.setFont(font);
    const QFontMetricsF metrics(painter.font(), painter.device());
    const QRectF area = printer.pageLayout().paintRectPixels(printer.resolution());
    // In the fixed-width font the width of '0' stands for every character; both metrics are held
    // to at least 1 so the divisions below stay finite.
    const qreal charWidth = std::max<qreal>(1.0, metrics.horizontalAdvance(QLatin1Char('0')));
    const qreal lineHeight = std::max<qreal>(1.0, metrics.lineSpacing());
    // For example, a 4800-pixel-wide area and 50-pixel characters give 96 characters per line; the
    // fraction is dropped so no line overruns.
    const int charsPerLine = int(area.width() / charWidth);
    const int linesPerPage = int(area.height() / lineHeight);

    const std::vector<QStringList> pages = PaginateReport(text, charsPerLine, linesPerPage);
    for (std::size_t pageIndex = 0; pageIndex < pages.size(); ++pageIndex) {
        // If newPage fails, printing stops and the count returned is the number of pages already
        // drawn.
        if (pageIndex > 0 && !printer.newPage()) {
            painter.end();
            return int(pageIndex);
        }
        // drawText places text by its baseline, so the first line sits one ascent below the top of
        // each page.
        qreal y = metrics.ascent();
        for (const QString& line : pages[pageIndex]) {
            painter.drawText(QPointF(0.0, y), line);
            y += lineHeight;
        }
    }
    painter.end();
    return int(pages.size());
}

} // namespace kestrel::ui
