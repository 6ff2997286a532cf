/*
 * Unit tests of the pure conversion between a DCB and the kernel termios record, with no device
 * involved. ApplyDcbToTermios fills a record from a DCB, or returns ERROR_INVALID_PARAMETER for a
 * format it refuses. TermiosToDcb reads a record back into a DCB, and TermiosBaudRate turns a
 * record's rate into a number. DriverKeptSettings compares the record asked for with the one a
 * driver read back. Each test starts from CookedTerminal's record and MakeDcb's DCBs, so the
 * checks show which flags the conversion sets, clears or keeps.
 */
#include "platform/serial/termios/TermiosSettings.h"

#include <gtest/gtest.h>

// Kernel flag names only, as in the code under test.
#include <asm/termbits.h>

namespace {

using namespace kestrel::platform;

// Gives DTR and RTS enabled and the usual XON/XOFF characters; every other DCB field is zero, so
// flow control stays off unless a test sets it.
DCB MakeDcb(DWORD baud, BYTE bits, BYTE parity, BYTE stop) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = baud;
    dcb.ByteSize = bits;
    dcb.Parity = parity;
    dcb.StopBits = stop;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

// What a freshly opened terminal looks like: cooked, echoing, signals on.
SLineTermios CookedTerminal() {
    // The cooked flags set here are the ones the raw-mode test expects the conversion to clear.
    SLineTermios t;
    t.iflag = ICRNL | IXON | BRKINT | IGNPAR | ISTRIP | IMAXBEL;
    t.oflag = OPOST | ONLCR;
    t.cflag = B38400 | CS8 | CREAD | HUPCL;
    t.lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
    t.cc[VMIN] = 0;
    t.cc[VTIME] = 5;
    return t;
}

TEST(TermiosSettings, WordFormatMapsToFlags) {
    // Masks every word-format bit so that rate and mode bits don't affect the check. Mark parity
    // is PARENB|PARODD|CMSPAR and space parity is PARENB|CMSPAR.
    constexpr std::uint32_t format = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;
    struct Case {
        const char* name;
        DCB dcb;
        std::uint32_t cflag;
    } cases[] = {
        {"8N1", MakeDcb(9600, 8, NOPARITY, ONESTOPBIT), CS8},
        {"7E1", MakeDcb(9600, 7, EVENPARITY, ONESTOPBIT), CS7 | PARENB},
        {"7O2", MakeDcb(9600, 7, ODDPARITY, TWOSTOPBITS), CS7 | PARENB | PARODD | CSTOPB},
        {"6M1", MakeDcb(9600, 6, MARKPARITY, ONESTOPBIT), CS6 | PARENB | PARODD | CMSPAR},
        {"8S1", MakeDcb(9600, 8, SPACEPARITY, ONESTOPBIT), CS8 | PARENB | CMSPAR},
        {"5N1.5", MakeDcb(9600, 5, NOPARITY, ONE5STOPBITS), CS5 | CSTOPB},
    };
    for (const Case& c : cases) {
        SLineTermios t = CookedTerminal();
        ASSERT_EQ(ApplyDcbToTermios(c.dcb, t), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(t.cflag & format, c.cflag) << c.name;
        // Reading the record back gives the DCB's word format again.
        DCB back = MakeDcb(1, 8, NOPARITY, ONESTOPBIT);
        TermiosToDcb(t, false, back);
        EXPECT_EQ(back.ByteSize, c.dcb.ByteSize) << c.name;
        EXPECT_EQ(back.Parity, c.dcb.Parity) << c.name;
        EXPECT_EQ(back.StopBits, c.dcb.StopBits) << c.name;
        EXPECT_EQ(back.BaudRate, 9600u) << c.name;
    }
}

// Refused cases include 1.5 stop bits with anything but 5 data bits, and 2 stop bits with 5 data
// bits.
TEST(TermiosSettings, RefusesWhatTheLineCannotCarry) {
    struct Case {
        const char* name;
        DCB dcb;
    } cases[] = {
        {"rate 0", MakeDcb(0, 8, NOPARITY, ONESTOPBIT)},
        {"4 data bits", MakeDcb(9600, 4, NOPARITY, ONESTOPBIT)},
        {"9 data bits", MakeDcb(9600, 9, NOPARITY, ONESTOPBIT)},
        {"parity code 5", MakeDcb(9600, 8, 5, ONESTOPBIT)},
        {"stop code 3", MakeDcb(9600, 8, NOPARITY, 3)},
        {"1.5 stop with 8 data", MakeDcb(9600, 8, NOPARITY, ONE5STOPBITS)},
        {"1.5 stop with 6 data", MakeDcb(9600, 6, EVENPARITY, ONE5STOPBITS)},
        {"2 stop with 5 data", MakeDcb(9600, 5, NOPARITY, TWOSTOPBITS)},
    };
    // Only the result code is checked; the record's contents after a refusal are not.
    for (const Case& c : cases) {
        SLineTermios t = CookedTerminal();
        EXPECT_EQ(ApplyDcbToTermios(c.dcb, t), ERROR_INVALID_PARAMETER) << c.name;
    }
}

TEST(TermiosSettings, RawModeWithMarkedErrorsAndAnyRate) {
    SLineTermios t = CookedTerminal();
    ASSERT_EQ(ApplyDcbToTermios(MakeDcb(14400, 8, NOPARITY, ONESTOPBIT), t), ERROR_SUCCESS);
    // PARMRK with INPCK makes parity and framing errors arrive marked in the byte stream instead
    // of being dropped or passed silently.
    EXPECT_EQ(t.iflag & (PARMRK | INPCK), static_cast<std::uint32_t>(PARMRK | INPCK));
    EXPECT_EQ(t.iflag & (IGNBRK | BRKINT | IGNPAR | ISTRIP | ICRNL | IXON | IXOFF), 0u);
    EXPECT_EQ(t.oflag & OPOST, 0u);
    EXPECT_EQ(t.lflag & (ISIG | ICANON | ECHO | IEXTEN), 0u);
    // HUPCL from the cooked record must be cleared, and CLOCAL set alongside CREAD.
    EXPECT_EQ(t.cflag & (CREAD | CLOCAL | HUPCL), static_cast<std::uint32_t>(CREAD | CLOCAL));
    // 14400 has no standard rate code, so both the output field and the input field (shifted by
    // IBSHIFT) hold BOTHER, and the rate goes into ispeed and ospeed as a number.
    EXPECT_EQ(t.cflag & CBAUD, static_cast<std::uint32_t>(BOTHER));
    EXPECT_EQ((t.cflag >> IBSHIFT) & CBAUD, static_cast<std::uint32_t>(BOTHER));
    EXPECT_EQ(t.ispeed, 14400u);
    EXPECT_EQ(t.ospeed, 14400u);
    EXPECT_EQ(TermiosBaudRate(t), 14400u);
    // VMIN 1 with VTIME 0 makes a read wait for at least one byte with no inter-byte timer.
    EXPECT_EQ(t.cc[VMIN], 1);
    EXPECT_EQ(t.cc[VTIME], 0);
    EXPECT_EQ(t.oflag & ONLCR, static_cast<std::uint32_t>(ONLCR)) << "ungoverned flags are kept";
}

TEST(TermiosSettings, StandardRateCodesReadAsNumbers) {
    SLineTermios t;
    struct Case {
        std::uint32_t code;
        DWORD rate;
    } cases[] = {{B9600, 9600}, {B38400, 38400}, {B115200, 115200}, {B4000000, 4000000}};
    for (const Case& c : cases) {
        t.cflag = c.code | CS8;
        // Zeroing ospeed forces the rate to come from the code in cflag; for example, B115200 must
        // read as 115200.
        t.ospeed = 0;
        EXPECT_EQ(TermiosBaudRate(t), c.rate);
    }
}

TEST(TermiosSettings, FlowControlMapsToFlagsAndCharacters) {
    struct Case {
        const char* name;
        bool cts;
        DWORD rts;
        bool outX;
        bool inX;
        std::uint32_t cflag;
        std::uint32_t iflag;
    } cases[] = {
        {"none", false, RTS_CONTROL_ENABLE, false, false, 0, 0},
        {"cts out", true, RTS_CONTROL_ENABLE, false, false, CRTSCTS, 0},
        {"rts handshake", false, RTS_CONTROL_HANDSHAKE, false, false, CRTSCTS, 0},
        {"xon/xoff out", false, RTS_CONTROL_DISABLE, true, false, 0, IXON},
        {"xon/xoff both", false, RTS_CONTROL_ENABLE, true, true, 0, IXON | IXOFF},
    };
    for (const Case& c : cases) {
        DCB dcb = MakeDcb(9600, 8, NOPARITY, ONESTOPBIT);
        dcb.fOutxCtsFlow = c.cts;
        dcb.fRtsControl = c.rts;
        dcb.fOutX = c.outX;
        dcb.fInX = c.inX;
        dcb.XonChar = 0x21;
        dcb.XoffChar = 0x23;
        SLineTermios t = CookedTerminal();
        ASSERT_EQ(ApplyDcbToTermios(dcb, t), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(t.cflag & CRTSCTS, c.cflag) << c.name;
        EXPECT_EQ(t.iflag & (IXON | IXOFF | IXANY), c.iflag) << c.name;
        EXPECT_EQ(t.cc[VSTART], 0x21) << c.name;
        EXPECT_EQ(t.cc[VSTOP], 0x23) << c.name;
        DCB back = dcb;
        TermiosToDcb(t, false, back);
        EXPECT_EQ(back.fOutxCtsFlow, dcb.fOutxCtsFlow) << c.name;
        EXPECT_EQ(back.fRtsControl, dcb.fRtsControl) << c.name;
        EXPECT_EQ(back.fOutX, dcb.fOutX) << c.name;
        EXPECT_EQ(back.fInX, dcb.fInX) << c.name;
    }
}

// A driver that does not keep what was asked (a clamped rate, a dropped flag) is caught on read
// back; a pty's forced word format is accepted when the framing is only nominal.
TEST(TermiosSettings, ReadBackComparison) {
    SLineTermios asked = CookedTerminal();
    ASSERT_EQ(ApplyDcbToTermios(MakeDcb(14400, 7, ODDPARITY, TWOSTOPBITS), asked), ERROR_SUCCESS);

    SLineTermios rateClamped = asked;
    rateClamped.ospeed = 9600;
    SLineTermios ptyForced = asked; // CS8 forced and PARENB cleared; CSTOPB and PARODD kept
    ptyForced.cflag = (ptyForced.cflag & ~static_cast<std::uint32_t>(CSIZE | PARENB)) | CS8;
    SLineTermios flowDropped = asked;
    flowDropped.iflag |= IXON;
    SLineTermios stopDropped = asked;
    stopDropped.cflag &= ~static_cast<std::uint32_t>(CSTOPB);

    // In exact mode every field must match. In nominal mode (true), only the pty's forced CS8 and
    // cleared PARENB are tolerated. A changed rate, an added IXON or a dropped CSTOPB still fail.
    EXPECT_TRUE(DriverKeptSettings(asked, asked, false));
    EXPECT_FALSE(DriverKeptSettings(asked, rateClamped, false));
    EXPECT_FALSE(DriverKeptSettings(asked, rateClamped, true));
    EXPECT_FALSE(DriverKeptSettings(asked, ptyForced, false));
    EXPECT_TRUE(DriverKeptSettings(asked, ptyForced, true));
    EXPECT_FALSE(DriverKeptSettings(asked, flowDropped, true));
    EXPECT_FALSE(DriverKeptSettings(asked, stopDropped, true));

    // The nominal read back reports the stored word format, not the forced one.
    DCB stored = MakeDcb(14400, 7, ODDPARITY, TWOSTOPBITS);
    // With nominal set, the word format comes from the stored DCB: 7 bits, odd parity and 2 stop
    // bits survive although the record says CS8 without parity.
    TermiosToDcb(ptyForced, true, stored);
    EXPECT_EQ(stored.ByteSize, 7);
    EXPECT_EQ(stored.Parity, ODDPARITY);
    EXPECT_EQ(stored.StopBits, TWOSTOPBITS);
    EXPECT_EQ(stored.BaudRate, 14400u);
}

} // namespace
