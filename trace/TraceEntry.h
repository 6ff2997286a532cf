#pragma once
// Trace entries. Every entry is one of a fixed set of short texts, so the trace stores a 16-bit
// code per entry and turns codes back into texts on demand. Markers (where a connection began,
// ended or was lost) are entries too, in a range of codes of their own; the few words a marker
// carries beyond its name (line settings, a port's name) are kept beside the trace.
//
// Pure functions over constant tables built at compile time: any thread may call them at any
// time, and the views they return stay valid for the whole run.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::trace {

using TraceCode = std::uint16_t;

enum : TraceCode {
    kReceivedBase = 0x000,  // 0x000..0x0FF: received byte, "%2.2X "
    kForwardedBase = 0x100, // 0x100..0x1FF: forwarded byte, "(%2.2X) "
    kCtsOn = 0x200,         // "<CTS>"
    kCtsOff,                // "<cts>"
    kRtsOn,                 // "(RTS) "
    kRtsOff,                // "(rts) "
    kDsrOn,                 // "<DSR>"
    kDsrOff,                // "<dsr>"
    kDtrOn,                 // "(DTR) "
    kDtrOff,                // "(dtr) "
    kErr,                   // "<ERR>"
    kRiOn,                  // "<RI>"
    kRiOff,                 // "<ri>"
    kRlsdOn,                // "<RLSD>"
    kRlsdOff,               // "<rlsd>"
    kBrk,                   // "<BRK>"
    kBrkForwarded,          // "(BRK)"
    kNull,                  // "<NULL>"
    kCodeEnd
};

// Markers, written "<" name [" " detail] ">". Their names are none of a line event's, and no code
// of theirs is a byte's, so a marker is never read as something that came over the line. The set
// of texts above (kCodeEnd) leaves them out: EntryText and ParseEntry know nothing of them.
enum : TraceCode {
    kMarkerBase = 0x300,
    kMarkConnected = kMarkerBase, // "<CONNECTED 115200 8N1>"
    kMarkReconnected,             // "<RECONNECTED 115200 8N1>": the connect that follows a loss
    kMarkDisconnected,            // "<DISCONNECTED>"
    kMarkLost,                    // "<LOST>": the device went away under the connection
    kMarkSourceCleared,           // "<SOURCE CLEARED vnull0>": the port linked to this one cleared
    // "<CLEARED>": this very trace was cleared here. Never in a live trace (a Clear empties it);
    // a recording that went on through a Clear reads back with one where it started again, and a
    // report writes it as that new start: the row ends and a fresh column header follows.
    kMarkCleared,
    kMarkerEnd
};

// The longest detail a marker keeps; longer ones are cut.
inline constexpr std::size_t kMaxMarkerDetail = 64;

// A marker's entry in a trace and its detail (empty for none).
struct CTraceMarker {
    std::uint64_t entry;
    TraceCode code;
    std::string detail;
};

constexpr bool IsMarker(TraceCode code) {
    return code >= kMarkerBase && code < kMarkerEnd;
}

constexpr TraceCode ReceivedByte(std::uint8_t b) {
    return TraceCode(kReceivedBase + b);
}
constexpr TraceCode ForwardedByte(std::uint8_t b) {
    return TraceCode(kForwardedBase + b);
}

// The entry's text as stored and shown in hexadecimal mode. Empty for a code outside the set.
std::string_view EntryText(TraceCode code);
// The entry's ASCII form: "<" entries unchanged; a received byte v as the character v and three
// blanks (empty for v == 0); entries that begin with "(" unchanged, so forwarded traffic stays
// readable.
std::string_view EntryAsciiText(TraceCode code);
// The entry's text in the given display mode.
inline std::string_view EntryDisplayText(TraceCode code, bool ascii) {
    return ascii ? EntryAsciiText(code) : EntryText(code);
}
// The code of a text of the set; nullopt for any other text.
std::optional<TraceCode> ParseEntry(std::string_view text);

// "CONNECTED", "SOURCE CLEARED", ...; empty for a code that is no marker.
std::string_view MarkerName(TraceCode code);
// "<" name ">" or "<" name " " detail ">"; empty for a code that is no marker.
std::string MarkerText(TraceCode code, std::string_view detail);
// A detail fit for a marker's text: every character outside printable ASCII, and ">", becomes
// "?", and the text is cut to kMaxMarkerDetail characters.
std::string MarkerDetail(std::string_view text);
// A marker's text back into its code and detail (a view into text); nullopt for any other text.
struct CParsedMarker {
    TraceCode code;
    std::string_view detail;
};
std::optional<CParsedMarker> ParseMarker(std::string_view text);

} // namespace kestrel::trace
