// A remote port's Connect made off the caller's thread: the call returns at once, the outcome comes
// through posted work within one bound for the whole attempt, a cancel or a closed document ends
// the attempt at once wherever it waits, and the document connects again afterwards.

#include "engine/tests/reader_harness.h"
#include "platform/serial/rfc2217/Rfc2217Port.h"
#include "platform/serial/rfc2217/tests/rfc2217_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace kestrel::test {
namespace {

using rfc2217::CPortManagerServer;
using Clock = std::chrono::steady_clock;

bool HavePortManager() {
    return std::system("/usr/bin/python3 -c 'import serial.rfc2217' 2>/dev/null") == 0;
}

// A TCP port that takes connections (the kernel completes them from its backlog) and never says
// a word: a Connect to it waits in the option negotiation.
class CSilentListener {
public:
    CSilentListener() : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (bind(m_fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(m_fd.Get(), 4) != 0 ||
            getsockname(m_fd.Get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            ADD_FAILURE() << "no listening socket";
            return;
        }
        m_port = ntohs(a.sin_port);
    }
    std::string Name() const { return "rfc2217://127.0.0.1:" + std::to_string(m_port); }
    // True once the client's connection is taken and found closed by the client.
    bool ClientClosed() {
        platform::CUniqueFd client(accept4(m_fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.IsValid()) {
            return false;
        }
        pollfd p{client.Get(), POLLIN, 0};
        char buffer[256];
        while (poll(&p, 1, 5000) > 0) {
            const ssize_t n = recv(client.Get(), buffer, sizeof buffer, 0);
            if (n == 0) {
                return true;
            }
            if (n < 0) {
                return errno == ECONNRESET;
            }
        }
        return false; // still open after 5 s
    }

private:
    platform::CUniqueFd m_fd;
    int m_port = -1;
};

class RemoteConnectTest : public CEngineTest {
protected:
    // The outcomes the attempt reported, in order.
    std::vector<bool> m_done;
    std::function<void(bool)> Record() {
        return [this](bool connected) { m_done.push_back(connected); };
    }
};

TEST_F(RemoteConnectTest, ServerSilentOnTheSettingsGivesTheMessageWithinTheBoundAndNeverBlocks) {
    if (!HavePortManager()) {
        GTEST_SKIP() << "python3-serial missing (tools/deps.sh installs it)";
    }
    CPortManagerServer server;
    // Negotiates only after 2 s and answers the open's questions, then none of the settings: a
    // bound for each step would give the message after 5 s.
    server.Command("quirk slow-mute-sets");
    CKestrelDoc* doc = NewDoc(server.Name());
    doc->m_port.baudRate = 19200;

    const Clock::time_point clicked = Clock::now();
    ASSERT_TRUE(doc->BeginOpenPort(Record()));
    // The call itself waits for nothing, not even the connection's first answer.
    EXPECT_LT(Clock::now() - clicked, 1s);
    EXPECT_TRUE(doc->IsConnecting());
    EXPECT_FALSE(doc->IsConnected());
    // A second Connect while one runs starts nothing.
    EXPECT_FALSE(doc->BeginOpenPort(Record()));

    ASSERT_TRUE(m_host.PumpUntil([&] { return !m_done.empty(); }, 10s));
    // One 3 s bound from the click for negotiation and every setting, not 3 s each.
    EXPECT_LT(Clock::now() - clicked, 4500ms);
    EXPECT_EQ(m_done, std::vector<bool>{false});
    ASSERT_EQ(m_host.BoxTitles(), std::vector<std::string>{"Unable to apply port settings"});
    EXPECT_NE(m_host.Boxes().back().find("did not answer the baud-rate request"), std::string::npos)
        << m_host.Boxes().back();
    EXPECT_FALSE(doc->IsConnecting());
    EXPECT_FALSE(doc->IsConnected());
    EXPECT_TRUE(server.WaitForLine("disconnected"));
}

TEST_F(RemoteConnectTest, CancelOrCloseEndsTheAttemptAtOnceWhereverItWaits) {
    if (!HavePortManager()) {
        GTEST_SKIP() << "python3-serial missing (tools/deps.sh installs it)";
    }
    CPortManagerServer server;
    server.Command("quirk mute-sets");
    CSilentListener silent;
    const struct {
        const char* where;
        bool remote;    // the PortManager server, else the silent listener
        bool deleteDoc; // the document is closed and deleted rather than cancelled
    } cases[] = {
        {"in the negotiation", false, false},
        {"in the settings' answers", true, false},
        {"closing the document in the settings' answers", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        CKestrelDoc* doc = NewDoc(c.remote ? server.Name() : silent.Name());
        doc->m_port.baudRate = 19200;
        m_done.clear();
        ASSERT_TRUE(doc->BeginOpenPort(Record()));
        if (c.remote) {
            // The server has taken the rate: the attempt now waits for an answer that never comes.
            ASSERT_TRUE(server.WaitForLine("baud 19200"));
        } else {
            std::this_thread::sleep_for(200ms); // well inside the negotiation's wait
        }
        ASSERT_TRUE(doc->IsConnecting());
        const Clock::time_point cancelled = Clock::now();
        if (c.deleteDoc) {
            DeleteDoc(doc);
        } else {
            doc->CancelOpenPort();
            EXPECT_FALSE(doc->IsConnecting());
            EXPECT_FALSE(doc->IsConnected());
        }
        EXPECT_LT(Clock::now() - cancelled, 1s);
        // What the attempt's thread posted finds it gone: no outcome, no message.
        m_host.PumpUntil([] { return false; }, 300ms);
        EXPECT_TRUE(m_done.empty());
        EXPECT_TRUE(m_host.Boxes().empty()) << m_host.Boxes().front();
        // The connection is let go of.
        if (c.remote) {
            EXPECT_TRUE(server.WaitForLine("disconnected"));
        } else {
            EXPECT_TRUE(silent.ClientClosed());
        }
    }

    // The document that was cancelled connects afterwards, and its workers run.
    server.Command("quirk none");
    CKestrelDoc* doc = m_docs[1].get();
    ASSERT_TRUE(doc->BeginOpenPort(Record()));
    ASSERT_TRUE(m_host.PumpUntil([&] { return !m_done.empty(); }, 10s));
    ASSERT_EQ(m_done, std::vector<bool>{true}) << testing::PrintToString(m_host.Boxes());
    EXPECT_TRUE(doc->IsConnected());
    ASSERT_TRUE(server.WaitForLine("connected"));
    server.Command("send 41ff");
    ASSERT_TRUE(WaitForEntries(doc, 2));
    EXPECT_EQ(EntriesFrom(doc, 0), (Texts{"41 ", "FF "}));
    EXPECT_TRUE(doc->ClosePort());
}

} // namespace
} // namespace kestrel::test
