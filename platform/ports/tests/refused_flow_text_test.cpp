// The reason given when a port refuses its settings along with a flow control: a terminal device
// has no DSR/DTR handshake at all, RTS/CTS is named beside the baud rate, and a setting no device
// can take is still named first.

#include "platform/ports/PortDiagnosis.h"
#include "platform/serial/Comm.h"

#include <gtest/gtest.h>

namespace {

using kestrel::platform::ExplainRefusedSettings;
using kestrel::platform::RefusedFlow;

TEST(RefusedFlowText, NamesTheFlowControlWhereItIsTheCause) {
    const struct {
        const char* port;
        DWORD baud;
        BYTE stop;
        RefusedFlow flow;
        const char* says;
    } cases[] = {
        {"ttyUSB0", 9600, ONESTOPBIT, RefusedFlow::DsrDtr,
         "ttyUSB0: the driver refused DSR/DTR flow control.\nLinux serial drivers have no DSR/DTR "
         "handshake: choose flow control None, RTS/CTS or XON/XOFF."},
        {"ttyUSB0", 0, ONESTOPBIT, RefusedFlow::DsrDtr,
         "ttyUSB0: the driver refused an empty baud rate."},
        {"ttyUSB0", 9600, ONE5STOPBITS, RefusedFlow::RtsCts,
         "ttyUSB0: the driver refused 1.5 stop bits with 8 data bits."},
        {"ttyUSB0", 3000000, ONESTOPBIT, RefusedFlow::RtsCts,
         "ttyUSB0: the driver refused 3000000 baud, 8 data bits, no parity, 1 stop bit, RTS/CTS "
         "flow control.\nThe likely cause is RTS/CTS flow control, which this adapter may not "
         "have, or the baud rate: choose flow control None, or another baud rate."},
        {"ttyUSB0", 3000000, ONESTOPBIT, RefusedFlow::XonXoff,
         "3000000 baud, 8 data bits, no parity, 1 stop bit, XON/XOFF flow control.\nThe likely "
         "cause is the baud rate"},
        // The virtual pair takes DSR/DTR flow, so something else was refused.
        {"vnull0", 3000000, ONESTOPBIT, RefusedFlow::DsrDtr,
         "3000000 baud, 8 data bits, no parity, 1 stop bit, DSR/DTR flow control.\nThe likely "
         "cause is the baud rate"},
    };
    for (const auto& c : cases) {
        const std::string text =
            ExplainRefusedSettings(c.port, c.baud, 8, NOPARITY, c.stop, c.flow);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
}

} // namespace
