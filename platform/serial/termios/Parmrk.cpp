#include "platform/serial/termios/Parmrk.h"

#include <cstring>

namespace kestrel::platform {

CParmrkDecoder::SResult CParmrkDecoder::Decode(const std::uint8_t* in, std::size_t n,
                                               std::uint8_t* out) {
    SResult result;
    std::size_t i = 0;
    while (i < n) {
        if (m_state == EState::Data) {
            // Runs of plain data are the common case: copy them whole.
            const void* ff = std::memchr(in + i, 0xFF, n - i);
            const std::size_t run = ff ? static_cast<const std::uint8_t*>(ff) - (in + i) : n - i;
            std::memmove(out + result.bytes, in + i, run);
            result.bytes += run;
            i += run;
            if (i < n) {
                m_state = EState::SawFF;
                ++i;
            }
            continue;
        }
        const std::uint8_t b = in[i++];
        if (m_state == EState::SawFF) {
            if (b == 0xFF) {
                out[result.bytes++] = 0xFF;
                m_state = EState::Data;
            } else if (b == 0x00) {
                m_state = EState::SawFF00;
            } else {
                // Not a marker the line discipline makes (it doubles every FF): keep both bytes
                // rather than lose data. Only possible when PARMRK was off for a while.
                out[result.bytes++] = 0xFF;
                out[result.bytes++] = b;
                m_state = EState::Data;
            }
        } else {
            if (b == 0x00) {
                ++result.breakMarks;
            } else {
                ++result.errorMarks;
            }
            m_state = EState::Data;
        }
    }
    return result;
}

std::size_t CParmrkDecoder::TakeHeld(std::uint8_t* out) {
    std::size_t n = 0;
    if (m_state != EState::Data) {
        out[n++] = 0xFF;
    }
    if (m_state == EState::SawFF00) {
        out[n++] = 0x00;
    }
    m_state = EState::Data;
    return n;
}

} // namespace kestrel::platform
