/*
 * Converts between DCB settings and a termios2 record, and moves that record to and from the
 * device with TCGETS2 and TCSETS2, which carry any rate in the speed fields under BOTHER.
 * SLineTermios holds the record outside the kernel header, which stays in this file; ToKernel and
 * FromKernel copy it field by field. ApplyDcbToTermios edits a record read from the device, so
 * flags it does not touch stay as they were found. DriverKeptSettings compares that record with
 * what the driver reports after setting it. The rest wrap single tty ioctls and return 0 or errno.
 */
#include "platform/serial/termios/TermiosSettings.h"

#include "platform/base/Posix.h"
#include "platform/serial/core/LineSettings.h"

// Kernel definitions only: glibc's <termios.h> must stay out of this file (its struct termios
// has another layout and its speed functions refuse rates outside the Bxxx table).
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstring>

namespace kestrel::platform {
namespace {

// Both copy functions move NCCS bytes of cc.
static_assert(sizeof(SLineTermios::cc) >= NCCS, "SLineTermios cannot hold the control characters");

termios2 ToKernel(const SLineTermios& t) {
    termios2 k{};
    k.c_iflag = t.iflag;
    k.c_oflag = t.oflag;
    k.c_cflag = t.cflag;
    k.c_lflag = t.lflag;
    k.c_line = t.line;
    std::memcpy(k.c_cc, t.cc, NCCS);
    k.c_ispeed = t.ispeed;
    k.c_ospeed = t.ospeed;
    return k;
}

SLineTermios FromKernel(const termios2& k) {
    SLineTermios t;
    t.iflag = k.c_iflag;
    t.oflag = k.c_oflag;
    t.cflag = k.c_cflag;
    t.lflag = k.c_lflag;
    t.line = k.c_line;
    std::memcpy(t.cc, k.c_cc, NCCS);
    t.ispeed = k.c_ispeed;
    t.ospeed = k.c_ospeed;
    return t;
}

int Ioctl(int fd, unsigned long request, void* arg) {
    return RetryEintr([&] { return ioctl(fd, request, arg); }) == 0 ? 0 : errno;
}

struct SStandardRate {
    std::uint32_t code;
    DWORD rate;
};
// Maps the legacy Bxxx codes in CBAUD to their rates; BOTHER is absent because its rate is held in
// the speed field.
constexpr SStandardRate g_standardRates[] = {
    {B0, 0},
    {B50, 50},
    {B75, 75},
    {B110, 110},
    {B134, 134},
    {B150, 150},
    {B200, 200},
    {B300, 300},
    {B600, 600},
    {B1200, 1200},
    {B1800, 1800},
    {B2400, 2400},
    {B4800, 4800},
    {B9600, 9600},
    {B19200, 19200},
    {B38400, 38400},
    {B57600, 57600},
    {B115200, 115200},
    {B230400, 230400},
    {B460800, 460800},
    {B500000, 500000},
    {B576000, 576000},
    {B921600, 921600},
    {B1000000, 1000000},
    {B1152000, 1152000},
    {B1500000, 1500000},
    {B2000000, 2000000},
    {B2500000, 2500000},
    {B3000000, 3000000},
    {B3500000, 3500000},
    {B4000000, 4000000},
};

// These are cleared together so that nothing of the old word format or hardware flow survives.
constexpr std::uint32_t kFormatBits = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS;

} // namespace

DWORD ApplyDcbToTermios(const DCB& dcb, SLineTermios& t) {
    // Indexing sizes by ByteSize - 5 below relies on ByteSize being within 5..8 once this check
    // passes.
    if (const DWORD error = CheckLineSettings(dcb)) {
        return error;
    }
    // The kernel has no DSR/DTR handshake in either direction. Taking it and doing nothing would
    // leave the user believing the device is held back by DSR when it is not.
    if (dcb.fOutxDsrFlow || dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) {
        return ERROR_INVALID_PARAMETER;
    }

    t.iflag &= ~static_cast<std::uint32_t>(IGNBRK | BRKINT | IGNPAR | ISTRIP | INLCR | IGNCR |
                                           ICRNL | IUCLC | IXON | IXOFF | IXANY | IMAXBEL);
    // PARMRK with INPCK even without parity: only then are framing errors marked rather than
    // passed on as data; a break becomes FF 00 00 instead of a signal and a flush (BRKINT).
    t.iflag |= PARMRK | INPCK;
    if (dcb.fOutX) {
        t.iflag |= IXON;
    }
    if (dcb.fInX) {
        t.iflag |= IXOFF;
    }
    t.oflag &= ~static_cast<std::uint32_t>(OPOST);
    t.lflag &= ~static_cast<std::uint32_t>(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL |
                                           ECHOPRT | ECHOKE | IEXTEN | XCASE | TOSTOP);

    // With both CBAUD fields cleared and BOTHER set in each, the kernel takes ispeed and ospeed as
    // plain numbers, so a rate such as 250000, absent from the Bxxx table, is stored as asked.
    // Clearing HUPCL keeps the last close from dropping the modem lines.
    t.cflag &= ~(kFormatBits | CBAUD | (CBAUD << IBSHIFT) | HUPCL);
    t.cflag |= CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    t.ispeed = dcb.BaudRate;
    t.ospeed = dcb.BaudRate;
    static constexpr std::uint32_t sizes[] = {CS5, CS6, CS7, CS8};
    // CS5..CS8 are field values, not single bits: ByteSize 7 picks sizes[2], which is CS7.
    t.cflag |= sizes[dcb.ByteSize - 5];
    // A setting of 1.5 stop bits also sets CSTOPB; it reads back as 1.5 only for 5-bit words.
    if (dcb.StopBits != ONESTOPBIT) {
        t.cflag |= CSTOPB;
    }
    switch (dcb.Parity) {
    case ODDPARITY:
        t.cflag |= PARENB | PARODD;
        break;
    case EVENPARITY:
        t.cflag |= PARENB;
        break;
    case MARKPARITY:
        // CMSPAR fixes the parity bit: it is 1 with PARODD (mark) and 0 without it (space).
        t.cflag |= PARENB | PARODD | CMSPAR;
        break;
    case SPACEPARITY:
        t.cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    // The kernel has one flag for both directions of hardware flow: CTS gates our output and RTS
    // is dropped when our input fills.
    if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) {
        t.cflag |= CRTSCTS;
    }

    // A read returns as soon as one byte is there, so an empty non-blocking read fails with EAGAIN
    // rather than returning 0.
    t.cc[VMIN] = 1;
    t.cc[VTIME] = 0;
    t.cc[VSTART] = static_cast<std::uint8_t>(dcb.XonChar);
    t.cc[VSTOP] = static_cast<std::uint8_t>(dcb.XoffChar);
    return ERROR_SUCCESS;
}

DWORD TermiosBaudRate(const SLineTermios& t) {
    const std::uint32_t code = t.cflag & CBAUD;
    // Under BOTHER the rate is ospeed itself; an unknown legacy code also falls back to ospeed.
    if (code == BOTHER) {
        return t.ospeed;
    }
    for (const SStandardRate& r : g_standardRates) {
        if (r.code == code) {
            return r.rate;
        }
    }
    return t.ospeed;
}

void TermiosToDcb(const SLineTermios& t, bool nominalFraming, DCB& dcb) {
    dcb.BaudRate = TermiosBaudRate(t);
    if (!nominalFraming) {
        switch (t.cflag & CSIZE) {
        case CS5:
            dcb.ByteSize = 5;
            break;
        case CS6:
            dcb.ByteSize = 6;
            break;
        case CS7:
            dcb.ByteSize = 7;
            break;
        default:
            dcb.ByteSize = 8;
            break;
        }
    }
    // With nominal framing, whether parity is on comes from the DCB, while its kind still comes
    // from the device's PARODD and CMSPAR.
    const bool parityOn = nominalFraming ? dcb.Parity != NOPARITY : (t.cflag & PARENB) != 0;
    if (!parityOn) {
        dcb.Parity = NOPARITY;
    } else if (t.cflag & CMSPAR) {
        dcb.Parity = (t.cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    } else {
        dcb.Parity = (t.cflag & PARODD) ? ODDPARITY : EVENPARITY;
    }
    if (!(t.cflag & CSTOPB)) {
        dcb.StopBits = ONESTOPBIT;
    } else {
        // ByteSize has already been set above, because this choice depends on it.
        dcb.StopBits = dcb.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    }
    if (t.cflag & CRTSCTS) {
        // CRTSCTS covers both directions, so either flag that is already set accounts for it.
        if (!dcb.fOutxCtsFlow && dcb.fRtsControl != RTS_CONTROL_HANDSHAKE) {
            dcb.fOutxCtsFlow = 1;
        }
    } else {
        dcb.fOutxCtsFlow = 0;
        // Without CRTSCTS there is no RTS handshake, so RTS is reported as enabled.
        if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) {
            dcb.fRtsControl = RTS_CONTROL_ENABLE;
        }
    }
    dcb.fOutX = (t.iflag & IXON) ? 1 : 0;
    dcb.fInX = (t.iflag & IXOFF) ? 1 : 0;
    dcb.XonChar = static_cast<char>(t.cc[VSTART]);
    dcb.XoffChar = static_cast<char>(t.cc[VSTOP]);
    dcb.fBinary = 1;
}

bool DriverKeptSettings(const SLineTermios& asked, const SLineTermios& got, bool nominalFraming) {
    if (TermiosBaudRate(got) != TermiosBaudRate(asked)) {
        return false;
    }
    // For example, a pty that keeps CS8 when CS7 was asked for passes only with nominal framing,
    // since CSIZE and PARENB are then not compared.
    std::uint32_t compared = CSTOPB | CRTSCTS;
    if (!nominalFraming) {
        compared |= CSIZE | PARENB;
    }
    // PARODD and CMSPAR mean nothing without parity, so a driver that drops them in that case is
    // not treated as refusing.
    if (asked.cflag & PARENB) {
        compared |= PARODD | CMSPAR;
    }
    const std::uint32_t inputFlow = IXON | IXOFF;
    return (asked.cflag & compared) == (got.cflag & compared) &&
           (asked.iflag & inputFlow) == (got.iflag & inputFlow);
}

int GetLineTermios(int fd, SLineTermios& t) {
    termios2 k{};
    const int error = Ioctl(fd, TCGETS2, &k);
    if (error == 0) {
        t = FromKernel(k);
    }
    return error;
}

int SetLineTermios(int fd, const SLineTermios& t) {
    termios2 k = ToKernel(t);
    return Ioctl(fd, TCSETS2, &k);
}

int FlushLineQueues(int fd, bool input, bool output) {
    if (!input && !output) {
        return 0;
    }
    // TCFLSH takes its argument by value.
    const long which = input && output ? TCIOFLUSH : (input ? TCIFLUSH : TCOFLUSH);
    return RetryEintr([&] { return ioctl(fd, TCFLSH, which); }) == 0 ? 0 : errno;
}

int SuspendOutput(int fd, bool suspend) {
    const long action = suspend ? TCOOFF : TCOON;
    return RetryEintr([&] { return ioctl(fd, TCXONC, action); }) == 0 ? 0 : errno;
}

} // namespace kestrel::platform
