#pragma once
// Decoder of the marked input stream that the terminal layer produces with PARMRK: a data byte
// 0xFF arrives doubled (FF FF), a break as FF 00 00 and a byte received with a framing or parity
// error as FF 00 X. The decoder removes the markers and counts what they stood for; a marker cut
// by the end of one read is completed by the next. Bytes received before marking was switched on
// come unmarked, so a lone FF among them looks like the start of a marker until TakeHeld.
//
// Owns only its state. Threads: one at a time (the port serialises its reads). Failures: none;
// every input decodes to something.

#include <cstddef>
#include <cstdint>

namespace kestrel::platform {

class CParmrkDecoder {
public:
    struct SResult {
        std::size_t bytes = 0;   // data bytes written to the output
        unsigned breakMarks = 0; // FF 00 00: a break, or an error on a received NUL byte
        unsigned errorMarks = 0; // FF 00 X with X != 0: X arrived with a framing/parity error
    };

    // Decodes n bytes into out, which must have room for n + 1 bytes: a lone FF held over from
    // the previous call may come out with this call's first byte.
    SResult Decode(const std::uint8_t* in, std::size_t n, std::uint8_t* out);
    // Hands out the bytes of an unfinished marker (FF, or FF 00) as data and forgets the marker:
    // for when no byte is coming to finish it. out needs room for 2 bytes; returns how many went.
    std::size_t TakeHeld(std::uint8_t* out);
    // Forgets a marker that was cut off (after the input queue was flushed).
    void Reset() { m_state = EState::Data; }
    bool InMarker() const { return m_state != EState::Data; }

private:
    enum class EState { Data, SawFF, SawFF00 };
    EState m_state = EState::Data;
};

} // namespace kestrel::platform
