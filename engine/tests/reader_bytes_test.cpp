// Received bytes become trace entries, in order, on pseudo-terminals with a peer; a peer that
// hangs up ends the connection without ending the process.

#include "engine/tests/reader_harness.h"

#include "trace/TraceEntry.h"

#include <numeric>
#include <sys/ioctl.h>

namespace kestrel::test {
namespace {

class ReaderBytesTest : public CEngineTest {
protected:
    // Every byte value once, 0x00 and 0xFF included, then the same again backwards: the
    // terminal's own markers (0xFF doubling, 0x00 after 0xFF) must not show in the trace.
    static std::vector<BYTE> AllValues() {
        std::vector<BYTE> bytes(256);
        std::iota(bytes.begin(), bytes.end(), 0);
        bytes.insert(bytes.end(), bytes.rbegin(), bytes.rend());
        return bytes;
    }
    static std::vector<std::string> ReceivedTexts(const std::vector<BYTE>& bytes) {
        std::vector<std::string> texts;
        for (BYTE b : bytes) {
            char text[8];
            std::snprintf(text, sizeof text, "%2.2X ", b);
            texts.emplace_back(text);
        }
        return texts;
    }
    void ExpectReceivedInOrder(CKestrelDoc* doc, int peer) {
        const std::vector<BYTE> bytes = AllValues();
        ASSERT_TRUE(WriteAll(peer, bytes.data(), bytes.size()));
        ASSERT_TRUE(WaitForEntries(doc, static_cast<DWORD>(bytes.size())));
        // A short quiet spell: nothing beyond the bytes written may turn up.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(Entries(doc), ReceivedTexts(bytes));
    }
};

TEST_F(ReaderBytesTest, EveryValueInOrderFromAPty) {
    CPty& pty = NewPty();
    CKestrelDoc* doc = OpenDoc(pty.Path());
    ExpectReceivedInOrder(doc, pty.Master());
}

TEST_F(ReaderBytesTest, EveryValueInOrderFromASocatPair) {
    CCheckedSocatPair& pair = NewSocatPair();
    CKestrelDoc* doc = OpenDoc(pair.Path());
    ExpectReceivedInOrder(doc, pair.PeerFd());
}

// Bytes waiting before Connect were received unmarked; a lone FF among them is still a byte of
// the trace, also once the port is disconnected.
TEST_F(ReaderBytesTest, ALoneFFWaitingBeforeConnectIsTraced) {
    CPty& pty = NewPty();
    const BYTE bytes[2] = {0x46, 0xFF};
    ASSERT_TRUE(WriteAll(pty.Master(), bytes, 2));
    ASSERT_TRUE(WaitUntil([&] {
        int queued = 0;
        return ioctl(pty.Slave(), TIOCINQ, &queued) == 0 && queued == 2;
    }));
    CKestrelDoc* doc = OpenDoc(pty.Path());
    EXPECT_TRUE(WaitForEntries(doc, 2));
    EXPECT_TRUE(doc->ClosePort());
    EXPECT_EQ(Entries(doc), (std::vector<std::string>{"46 ", "FF "}));
}

TEST_F(ReaderBytesTest, CancelledOperationsAddNothingAndStartAgain) {
    CPty& pty = NewPty();
    CKestrelDoc* doc = OpenDoc(pty.Path());
    // Both the read and the event wait are outstanding once the reader is idle.
    ASSERT_TRUE(WaitUntil([&] { return CancelIoEx(doc->m_port.hPort, nullptr) != FALSE; }));
    const BYTE bytes[2] = {0x41, 0x42};
    ASSERT_TRUE(WriteAll(pty.Master(), bytes, 2));
    ASSERT_TRUE(WaitForEntries(doc, 2));
    EXPECT_EQ(Entries(doc), (std::vector<std::string>{"41 ", "42 "}));
    EXPECT_TRUE(doc->m_port.connected);
    EXPECT_TRUE(m_host.Boxes().empty());
}

TEST_F(ReaderBytesTest, PeerHangingUpDisconnectsWithLostConnection) {
    CPty& pty = NewPty();
    CKestrelDoc* doc = OpenDoc(pty.Path());
    const BYTE hello[2] = {0x41, 0x42};
    ASSERT_TRUE(WriteAll(pty.Master(), hello, 2));
    ASSERT_TRUE(WaitForEntries(doc, 2));
    pty.CloseMaster();
    ASSERT_TRUE(m_host.PumpUntil([&] { return !m_host.Boxes().empty(); }));
    EXPECT_EQ(m_host.BoxTitles(), std::vector<std::string>{"Lost connection to port"});
    EXPECT_FALSE(doc->m_port.connected);
    EXPECT_EQ(View(doc).m_nDisconnected, 1);
    // The trace is kept, and the document can be closed as usual.
    EXPECT_EQ(Entries(doc), (std::vector<std::string>{"41 ", "42 "}));
    EXPECT_FALSE(doc->ClosePort());
}

TEST_F(ReaderBytesTest, SocatEndingDisconnectsWithLostConnection) {
    CCheckedSocatPair& pair = NewSocatPair();
    CKestrelDoc* doc = OpenDoc(pair.Path());
    pair.Kill();
    ASSERT_TRUE(m_host.PumpUntil([&] { return !m_host.Boxes().empty(); }));
    EXPECT_EQ(m_host.BoxTitles(), std::vector<std::string>{"Lost connection to port"});
    EXPECT_FALSE(doc->m_port.connected);
    // A new connection on a fresh pair works as before.
    CCheckedSocatPair& again = NewSocatPair();
    CKestrelDoc* next = OpenDoc(again.Path());
    ExpectReceivedInOrder(next, again.PeerFd());
}

} // namespace
} // namespace kestrel::test
