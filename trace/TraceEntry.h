#pragma once
// Trace entries. Every entry is one of a fixed set of short texts, so the trace stores a 16-bit
// code per entry and turns codes back into texts on demand.
//
// Pure functions over constant tables built at compile time: any thread may call them at any
// time, and the views they return stay valid for the whole run.

#include <cstdint>
#include <optional>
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

} // namespace kestrel::trace
