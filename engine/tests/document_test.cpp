// The port document: its registry entry, remembered settings, links, liveness and trace.

#include "engine/KestrelDoc.h"
#include "engine/tests/FakeHost.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each test installs its own fake host as g_pHost; TearDown clears g_portLinks before unsetting
// the host, so links left by one test never reach the next.
class DocumentTest : public ::testing::Test {
protected:
    void SetUp() override { g_pHost = &m_host; }
    void TearDown() override {
        g_portLinks.clear();
        g_pHost = nullptr;
    }

    // Attaches the optional fake view before OnNewDocument runs, and uses EXPECT rather than
    // ASSERT so a failed OnNewDocument is reported while the document is still returned.
    std::unique_ptr<CKestrelDoc> NewDocument(const std::string& portName,
                                             CFakeViewSite* view = nullptr) {
        auto doc = std::make_unique<CKestrelDoc>(portName);
        doc->m_pView = view;
        EXPECT_TRUE(doc->OnNewDocument());
        return doc;
    }

    CFakeHost m_host;
};

TEST_F(DocumentTest, AbsentProfileGivesDefaults) {
    auto doc = NewDocument("ttyUSB7");
    EXPECT_EQ(doc->m_port.baudRate, 9600u);
    EXPECT_EQ(doc->m_port.byteSize, 8);
    EXPECT_EQ(doc->m_port.parity, NOPARITY);
    EXPECT_EQ(doc->m_port.stopBits, ONESTOPBIT);
    EXPECT_EQ(doc->m_port.hPort, nullptr);
    EXPECT_FALSE(doc->m_port.connected);
    EXPECT_EQ(doc->m_port.eventMask, 0x1F8u);
    EXPECT_EQ(doc->m_port.portTimeouts.ReadIntervalTimeout, 1u);
    EXPECT_EQ(doc->m_port.portTimeouts.ReadTotalTimeoutConstant, 0u);
}

TEST_F(DocumentTest, SettingsAreFoundAgainForTheSamePortOnly) {
    // A path with "/" must round-trip as a section name like any other.
    for (const std::string name : {"COM2", "/tmp/ports/pty.a"}) {
        SCOPED_TRACE(name);
        {
            auto doc = NewDocument(name);
            doc->m_port.baudRate = 19200;
            doc->m_port.byteSize = 7;
            doc->m_port.parity = ODDPARITY;
            doc->m_port.stopBits = TWOSTOPBITS;
            doc->SaveSettings();
        }
        auto again = NewDocument(name);
        EXPECT_EQ(again->m_port.baudRate, 19200u);
        EXPECT_EQ(again->m_port.byteSize, 7);
        EXPECT_EQ(again->m_port.parity, ODDPARITY);
        EXPECT_EQ(again->m_port.stopBits, TWOSTOPBITS);
        // Settings are kept under the section "recent." followed by the port name; a databits
        // value of 7 is found there.
        EXPECT_EQ(m_host.GetProfileInt("recent." + name, "databits", -1), 7);
    }
    // A different port name finds nothing stored: it gets the defaults, and no baud key is written
    // for it.
    auto other = NewDocument("COM3");
    EXPECT_EQ(other->m_port.baudRate, 9600u);
    EXPECT_EQ(other->m_port.byteSize, 8);
    EXPECT_FALSE(m_host.HasProfileKey("recent.COM3", "baud"));
}

TEST_F(DocumentTest, StoredValuesAreUsedUncheckedWithTheLowEightBitsInByteFields) {
    struct Case {
        const char* key;
        int stored;
        DWORD expected;
    };
    // Byte fields keep only the low eight bits: 0x107 gives 7, 258 (0x102) gives 2, 0x1FF and -1
    // both give 0xFF; baud keeps the whole value, even 250000 or 0.
    const Case cases[] = {
        {"databits", 0x107, 7}, {"parity", 258, 2},       {"stopbits", 0x1FF, 0xFF},
        {"databits", -1, 0xFF}, {"baud", 250000, 250000}, {"baud", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + std::to_string(c.stored));
        m_host.SetProfileInt("recent.COM5", c.key, c.stored);
        auto doc = NewDocument("COM5");
        const std::string key = c.key;
        const DWORD got = key == "baud"       ? doc->m_port.baudRate
                          : key == "databits" ? doc->m_port.byteSize
                          : key == "parity"   ? doc->m_port.parity
                                              : doc->m_port.stopBits;
        EXPECT_EQ(got, c.expected);
        doc.reset();
        // The key is put back to a plain value after each case (9600 for baud, 8 for databits, 0
        // otherwise) so that the next case for the same port starts clean.
        m_host.SetProfileInt("recent.COM5", c.key,
                             key == "baud"       ? 9600
                             : key == "databits" ? 8
                                                 : 0);
    }
}

TEST_F(DocumentTest, RegistryEntryLivesWithItsDocumentUnlessReplaced) {
    auto first = NewDocument("COM1");
    EXPECT_EQ(g_openPorts.Find("COM1"), first.get());
    first.reset();
    // Destroying the only document for a name removes its entry.
    EXPECT_FALSE(g_openPorts.IsOpen("COM1"));

    // A second document for the same name takes the entry over; the first one's end leaves it.
    auto older = NewDocument("COM1");
    auto newer = NewDocument("COM1");
    EXPECT_EQ(g_openPorts.Find("COM1"), newer.get());
    // The replaced document's destruction leaves the newer document's entry in place.
    older.reset();
    EXPECT_EQ(g_openPorts.Find("COM1"), newer.get());
}

TEST_F(DocumentTest, DestroyedTargetLeavesNoLinkAndResetsEachSourcesLinkBox) {
    CFakeViewSite viewA, viewB, viewC;
    auto a = NewDocument("COM1", &viewA);
    auto b = NewDocument("COM2", &viewB);
    auto c = NewDocument("COM3", &viewC);
    auto d = NewDocument("COM4"); // a source without a view
    g_portLinks[a.get()] = c.get();
    g_portLinks[b.get()] = c.get();
    g_portLinks[d.get()] = c.get();
    g_portLinks[c.get()] = a.get();

    // Destroying c removes every link from or to it; each source with a view (a and b) has its
    // link box reset exactly once, d has no view to tell, and c's own view is not touched.
    c.reset();

    EXPECT_TRUE(g_portLinks.empty());
    EXPECT_EQ(viewA.m_nSelectNoLink, 1);
    EXPECT_EQ(viewB.m_nSelectNoLink, 1);
    EXPECT_EQ(viewC.m_nSelectNoLink, 0);

    // A source going leaves its target's box alone.
    g_portLinks[a.get()] = b.get();
    // Only the target's view could be told, and it is not: b's count stays at one.
    a.reset();
    EXPECT_TRUE(g_portLinks.empty());
    EXPECT_EQ(viewB.m_nSelectNoLink, 1);
}

TEST_F(DocumentTest, IsLiveFollowsTheDocument) {
    auto doc = NewDocument("COM1");
    // The address is kept only for comparison once the document is gone.
    const CKestrelDoc* address = doc.get();
    EXPECT_TRUE(CKestrelDoc::IsLive(address));
    doc.reset();
    EXPECT_FALSE(CKestrelDoc::IsLive(address));
}

TEST_F(DocumentTest, TraceKeepsKnownTextsAndDropsOthersSayingSoOnce) {
    CFakeViewSite view;
    auto doc = NewDocument("COM1", &view);
    const std::vector<std::string> texts = {"41 ", "<CTS>", "(0A) ", "(BRK)", "<NULL>", "00 "};
    for (const std::string& t : texts) {
        doc->AppendTraceEntry(t.c_str());
    }
    // Neither "41" (no trailing space) nor "<XYZ>" is a known text, so both are dropped and the
    // count stays at six.
    doc->AppendTraceEntry("41");
    doc->AppendTraceEntry("<XYZ>");
    ASSERT_EQ(doc->GetTraceCount(), texts.size());
    for (DWORD i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(doc->GetTraceEntry(i), texts[i]);
    }
    // Reported to the debugging output at most once per process.
    int dropped = 0;
    for (const std::string& line : m_host.Debug()) {
        dropped += line.find("dropped") != std::string::npos;
    }
    EXPECT_LE(dropped, 1);

    // Clearing tells the view once, and the next entry starts again at index 0.
    doc->ClearTrace();
    EXPECT_EQ(doc->GetTraceCount(), 0u);
    EXPECT_EQ(view.m_nClearList, 1);
    doc->AppendTraceEntry("FF ");
    EXPECT_EQ(doc->GetTraceEntry(0), "FF ");
}

// Two writer threads append 20000 codes each while this thread polls; the count must never go
// backwards, and the last entry must always be one of the two texts.
TEST_F(DocumentTest, AppendsFromTwoThreadsAllArriveWhileTheUiThreadReads) {
    auto doc = NewDocument("COM1");
    constexpr int kPerThread = 20000;
    auto append = [&](kestrel::trace::TraceCode code) {
        for (int i = 0; i < kPerThread; ++i) {
            doc->AppendTraceCode(code);
        }
    };
    std::thread one(append, kestrel::trace::ReceivedByte(0x41));
    std::thread two(append, kestrel::trace::kCtsOn);
    DWORD seen = 0;
    // The loop has no timeout; it ends only once all 40000 appends are visible.
    while (seen < 2 * kPerThread) {
        const DWORD count = doc->GetTraceCount();
        ASSERT_GE(count, seen);
        if (count > 0) {
            const std::string last = doc->GetTraceEntry(count - 1);
            ASSERT_TRUE(last == "41 " || last == "<CTS>") << last;
        }
        seen = count;
    }
    one.join();
    two.join();
    std::vector<kestrel::trace::TraceCode> codes(2 * kPerThread);
    // CopyTraceCodes returns how many codes it copied; exactly half of them must be the 0x41 code,
    // so no append was lost or overwritten by the other thread.
    ASSERT_EQ(doc->CopyTraceCodes(0, codes.size(), codes.data()), codes.size());
    int ones = 0;
    for (auto code : codes) {
        ones += code == kestrel::trace::ReceivedByte(0x41);
    }
    EXPECT_EQ(ones, kPerThread);
}

} // namespace
