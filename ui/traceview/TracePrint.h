#pragma once
// Printing of a port's trace: the report text (exactly what Save writes, in the same display mode)
// laid out in a fixed-width font, cut into lines that fit the page and into pages.
//
// Free functions on the user-interface thread (QPainter on a printer); they own nothing beyond the
// call.
// Failures: a report that cannot be composed gives an empty text; a printer that will not start
// prints nothing (0 pages).

#include "trace/TraceReport.h"

#include <QString>
#include <QStringList>

#include <ctime>
#include <string_view>
#include <vector>

class QPrinter;

namespace kestrel::ui {

// The report of the source's entries as Save writes it, CR LF line ends included.
QString TraceReportText(kestrel::trace::CTraceSource& source, std::string_view portName,
                        const std::tm& localTime, bool ascii);

// Splits the report into printed lines of at most nCharsPerLine characters (longer lines wrap) and
// pages of at most nLinesPerPage lines. Control characters, which a report in ASCII mode may hold,
// print as '.'.
std::vector<QStringList> PaginateReport(const QString& text, int nCharsPerLine, int nLinesPerPage);

// Prints the report text; returns the number of pages printed (0 when the printer would not start).
int PrintReportText(QPrinter& printer, const QString& text);

} // namespace kestrel::ui
