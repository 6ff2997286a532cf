// What the Windows build says of ports it cannot use: a remote port is refused in plain words
// before anything is tried, and a COM port that is not there is named as missing.

#include "engine/KestrelDoc.h"
#include "engine/tests/FakeHost.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

class WindowsPortsTest : public ::testing::Test {
protected:
    void SetUp() override { g_pHost = &m_host; }
    void TearDown() override {
        m_host.RunPosted();
        g_pHost = nullptr;
    }

    std::unique_ptr<CKestrelDoc> NewDoc(const std::string& name) {
        auto doc = std::make_unique<CKestrelDoc>(name);
        EXPECT_TRUE(doc->OnNewDocument());
        doc->m_pView = &m_view;
        return doc;
    }

    CFakeHost m_host;
    CFakeViewSite m_view;
};

TEST_F(WindowsPortsTest, ARemotePortIsRefusedInPlainWords) {
    auto doc = NewDoc("rfc2217://127.0.0.1:1");
    bool finished = false;
    bool connected = true;
    const bool started = doc->BeginOpenPort([&](bool ok) {
        finished = true;
        connected = ok;
    });
    if (started) {
        EXPECT_TRUE(m_host.PumpUntil([&] { return finished && !m_host.Boxes().empty(); }));
    } else {
        EXPECT_EQ(doc->OpenPort(), nullptr);
    }
    EXPECT_FALSE(connected && started);
    EXPECT_FALSE(doc->IsConnected());
    ASSERT_EQ(m_host.Boxes().size(), 1u);
    EXPECT_NE(m_host.Boxes()[0].find("Remote ports are not available in the Windows build yet"),
              std::string::npos)
        << m_host.Boxes()[0];
}

TEST_F(WindowsPortsTest, AMissingComPortIsNamedAsMissing) {
    auto doc = NewDoc("COM201");
    EXPECT_EQ(doc->OpenPort(), nullptr);
    EXPECT_FALSE(doc->IsConnected());
    ASSERT_EQ(m_host.Boxes().size(), 1u);
    EXPECT_NE(m_host.Boxes()[0].find("COM201 does not exist."), std::string::npos)
        << m_host.Boxes()[0];
}

} // namespace
