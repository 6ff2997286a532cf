#pragma once
// Line settings of a terminal device: the mapping between a DCB and the kernel's termios2 record,
// and the few ioctls that read and write it. The kernel's termios headers clash with glibc's
// <termios.h>, so this header carries the record in a form of its own and only
// TermiosSettings.cpp sees the kernel's definitions.
//
// Owns nothing. Threads: any (pure functions and single ioctls). Failures: the mapping returns an
// error code and leaves its output unspecified; the ioctls return errno values.

#include "platform/serial/Comm.h"

#include <cstdint>

namespace kestrel::platform {

// The kernel's struct termios2, field for field, with room for any architecture's NCCS.
struct SLineTermios {
    std::uint32_t iflag = 0;
    std::uint32_t oflag = 0;
    std::uint32_t cflag = 0;
    std::uint32_t lflag = 0;
    std::uint8_t line = 0;
    std::uint8_t cc[32] = {};
    std::uint32_t ispeed = 0;
    std::uint32_t ospeed = 0;
};

// Validates the DCB and writes its settings onto t in raw mode: no input or output processing,
// breaks and framing/parity errors marked in the stream (PARMRK|INPCK), the receiver on
// (CREAD|CLOCAL), lines kept up at close (no HUPCL), VMIN 1 and VTIME 0, any rate through BOTHER.
// Fields of t that the DCB does not govern are kept. ERROR_SUCCESS, or what CheckLineSettings
// refuses the DCB with, or ERROR_INVALID_PARAMETER for DSR/DTR flow control (fOutxDsrFlow or
// DTR_CONTROL_HANDSHAKE), which the kernel does not have.
DWORD ApplyDcbToTermios(const DCB& dcb, SLineTermios& t);

// The output rate held in t, whether as BOTHER with a number or as a standard Bxxx code.
DWORD TermiosBaudRate(const SLineTermios& t);

// Overwrites the DCB fields that t holds: BaudRate, ByteSize, Parity, StopBits, fOutxCtsFlow,
// fRtsControl (handshake only while CRTSCTS is on), fOutX, fInX, XonChar, XoffChar, fBinary.
// With nominalFraming (a device that does not store its word format, such as a pty) ByteSize
// and whether parity is on are taken from the DCB passed in rather than from t.
void TermiosToDcb(const SLineTermios& t, bool nominalFraming, DCB& dcb);

// True when the settings read back (got) hold what was asked: the rate, the word format, the
// hardware and software flow control. With nominalFraming the data-bit count and the parity
// enable are not compared.
bool DriverKeptSettings(const SLineTermios& asked, const SLineTermios& got, bool nominalFraming);

// The ioctls, each returning 0 or an errno value.
int GetLineTermios(int fd, SLineTermios& t);
int SetLineTermios(int fd, const SLineTermios& t);
int FlushLineQueues(int fd, bool input, bool output);
// Holds or resumes our output as if XOFF or XON had been received.
int SuspendOutput(int fd, bool suspend);

} // namespace kestrel::platform
