// libFuzzer target for the remote-port client's Telnet and com port option parser: whatever a
// server sends, the parser must neither crash nor grow anything beyond what the input pays for.
// Built and run by tools/fuzz_rfc2217.sh (clang, ASan and UBSan).

#include "platform/serial/rfc2217/Rfc2217Protocol.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const BYTE* bytes, std::size_t size) {
    using kestrel::platform::CRfc2217Protocol;
    using kestrel::platform::SRfc2217Note;
    if (size == 0) {
        return 0;
    }
    // The first byte chooses how the input is split into reads, so that every state is also
    // crossed at a read boundary.
    const std::size_t piece = 1 + bytes[0] % 17;
    ++bytes;
    --size;
    CRfc2217Protocol protocol;
    protocol.Start();
    const std::size_t opening = protocol.Output().size();
    std::vector<BYTE> data;
    std::vector<SRfc2217Note> notes;
    for (std::size_t at = 0; at < size; at += piece) {
        const std::size_t n = size - at < piece ? size - at : piece;
        protocol.Receive(bytes + at, n, data, notes);
    }
    // Payload never exceeds the input, a note needs at least four input bytes (IAC SB ... IAC SE
    // around two more), and a reply (three bytes) at least three (IAC verb option).
    if (data.size() > size || notes.size() * 4 > size ||
        protocol.Output().size() > opening + size + 3) {
        std::abort();
    }
    for (const SRfc2217Note& note : notes) {
        if (note.kind > SRfc2217Note::EKind::ComPortOff) {
            std::abort();
        }
    }
    return 0;
}
