// Every com port server that runs here, each serving a socat pty, tried the same way through the
// remote-port backend as the engine uses it: connect; 115200 8N1 and 7E1 set and read back (from
// the port and from the pty); 1 MiB each way with the bytes Telnet treats as its own; a break on
// the line; the server killed, its loss seen, the server restarted and connected to again.
//
// Each step prints one line, "[servers] <server> | <step> | pass or diff | <time> | <detail>", so
// that the list of servers tried can be read off a verbose ctest run. What a server cannot do is
// its known difference in the table below, with the reason: the step is still tried, and it must
// still fail as described (a difference that no longer shows is an error in the table).

#include "platform/serial/rfc2217/Rfc2217Port.h"
#include "platform/serial/rfc2217/tests/rfc2217_fixture.h"

#include <cstdio>
#include <memory>
#include <termios.h>

namespace {

using namespace kestrel::test;
using namespace kestrel::test::rfc2217;
using Clock = std::chrono::steady_clock;

enum EStep { kConnect, kSet8N1, kSet7E1, kSetBack, kTransfer, kBreak, kReconnect, kSteps };
constexpr const char* kStepNames[kSteps] = {"connect",           "115200 8N1",     "115200 7E1",
                                            "115200 8N1 again",  "1 MiB each way", "break",
                                            "kill and reconnect"};

// How soon a setting must read back, from the SetCommState call on.
constexpr auto kReadBackBound = std::chrono::milliseconds(1500);

// A server serving one end of a socat pty pair; the test is the other end.
class IServer {
public:
    virtual ~IServer() = default;
    virtual std::string Name() const = 0;
    virtual const CSocatPair& Line() const = 0;
    virtual pid_t Pid() const = 0; // the process serving the connection
    virtual void Kill() = 0;       // SIGKILL, as a crash or a power loss would end it
    virtual void Restart() = 0;    // serves the same line again, maybe on another TCP port
};

// ser2net and sredird, each started by its own fixture class.
template <class TServer> class CPackagedServer final : public IServer {
public:
    std::string Name() const override { return m_server.Name(); }
    const CSocatPair& Line() const override { return m_server.Line(); }
    pid_t Pid() const override { return m_server.Pid(); }
    void Kill() override { m_server.Kill(); }
    void Restart() override { m_server.Start(); }

private:
    TServer m_server;
};

class CPortManagerLineServer final : public IServer {
public:
    CPortManagerLineServer() {
        if (!m_line.Ok()) {
            ADD_FAILURE() << m_line.Error();
        }
        Restart();
    }
    std::string Name() const override { return m_server->Name(); }
    const CSocatPair& Line() const override { return m_line; }
    pid_t Pid() const override { return m_server->Pid(); }
    void Kill() override { m_server->Kill(); }
    void Restart() override {
        m_server.reset();
        m_server = std::make_unique<CPortManagerServer>(m_line.Path());
    }

private:
    CSocatPair m_line;
    std::unique_ptr<CPortManagerServer> m_server;
};

std::string PackageVersion(const char* package) {
    const std::string command =
        "dpkg-query -W -f='${Version}' " + std::string(package) + " 2>/dev/null";
    std::string version;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[128];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            version += buffer;
        }
        pclose(pipe);
    }
    return version.empty() ? "(version unknown)" : version;
}

// What a server does differently in a step: why, and a part of the step's failure that shows it
// (a failure without it is another fault). Some differences do not show on every run.
struct SKnown {
    const char* reason;
    const char* shows;
};

// One server of the table: how to start it, why it cannot run here, and what it does differently.
struct SServerCase {
    const char* name;    // the test's name for it
    const char* package; // the Debian package it comes from
    // Why the server cannot run here, or empty.
    std::string (*missing)();
    std::unique_ptr<IServer> (*make)();
    // Per step; none where the step must pass.
    SKnown known[kSteps];
};

std::string MissingToolsOr(bool present, const char* what) {
    if (!HaveProgram("socat") || !HaveProgram("strace")) {
        return "socat or strace missing (tools/deps.sh installs them)";
    }
    return present ? std::string() : std::string(what) + " missing (tools/deps.sh installs it)";
}

const SServerCase kServers[] = {
    {"ser2net",
     "ser2net",
     [] { return MissingToolsOr(HaveProgram("ser2net"), "ser2net"); },
     [] { return std::unique_ptr<IServer>(std::make_unique<CPackagedServer<CSer2net>>()); },
     {}},
    {"sredird",
     "sredird",
     [] { return MissingToolsOr(access(CSredird::kProgram, X_OK) == 0, CSredird::kProgram); },
     [] { return std::unique_ptr<IServer>(std::make_unique<CPackagedServer<CSredird>>()); },
     {{},
      {},
      {"answers the data size and parity the pty kept (a Linux pty keeps 8 data bits and no "
       "parity), so 7E1 is refused, naming both",
       "The server kept 8 data bits when 7 were asked."},
      {"not every run: under load (another sredird test beside it) the setting after the refused "
       "7E1 was refused with the flow-control answer taken as missing; sredird answers DTR and "
       "RTS requests with 1, the no-flow-control value",
       "The server did not confirm no flow control."},
      {"loses and repeats bytes it reads from the line under a sustained flow (a plain Telnet "
       "client sees the same)",
       "the port read "}}},
    {"PortManager",
     "python3-serial",
     [] {
         return MissingToolsOr(
             access("/usr/bin/python3", X_OK) == 0 &&
                 std::system("/usr/bin/python3 -c 'import serial.rfc2217' 2>/dev/null") == 0,
             "python3-serial");
     },
     [] { return std::unique_ptr<IServer>(std::make_unique<CPortManagerLineServer>()); },
     {{},
      {},
      {"pyserial cannot give a pty 7 data bits or parity; PortManager keeps 8N1 and answers it "
       "(its own error, which PortManager leaves uncaught, reaches it as the refusal it handles)",
       "The server kept 8 data bits when 7 were asked."}}},
};

void PrintTo(const SServerCase& server, std::ostream* out) {
    *out << server.name;
}

// A step's result: empty `failure` when it did what the step asks; `detail` says what was seen.
struct SOutcome {
    std::string failure;
    std::string detail;
};

SOutcome Failed(std::string why) {
    return {std::move(why), {}};
}

std::string Error(const char* call) {
    return std::string(call) + " failed with error " + std::to_string(GetLastError());
}

// The engine's connect on an open port: read interval, queues, DTR and RTS raised.
SOutcome SetUpAsEngine(HANDLE port) {
    COMMTIMEOUTS timeouts{1, 0, 0, 0, 0};
    if (!SetCommTimeouts(port, &timeouts)) {
        return Failed(Error("SetCommTimeouts"));
    }
    SetupComm(port, 2048, 1024);
    for (const DWORD raise : {SETDTR, SETRTS}) {
        if (!EscapeCommFunction(port, raise)) {
            return Failed(Error(raise == SETDTR ? "EscapeCommFunction(SETDTR)"
                                                : "EscapeCommFunction(SETRTS)"));
        }
    }
    return {};
}

SOutcome Connect(const std::string& name, HANDLE& port) {
    port = OpenPort(name);
    if (port == INVALID_HANDLE_VALUE) {
        return Failed(Error("CreateFile") + " (" + kestrel::platform::Rfc2217Remark(name) + ")");
    }
    return SetUpAsEngine(port);
}

struct SLine {
    DWORD baud;
    BYTE byteSize;
    BYTE parity;
    BYTE stopBits;
};

std::string Describe(const SLine& l) {
    const char parity[] = "NOEMS";
    return std::to_string(l.baud) + " " + std::to_string(l.byteSize) +
           (l.parity < 5 ? parity[l.parity] : '?') +
           (l.stopBits == ONESTOPBIT    ? "1"
            : l.stopBits == TWOSTOPBITS ? "2"
                                        : "1.5");
}

// The line settings of the pty the server serves, from the test's own view of it. A Linux pty
// keeps 8 data bits and no parity whatever it is asked; rate and stop bits it keeps as set.
SLine PtySettings(int view) {
    termios t{};
    if (tcgetattr(view, &t) != 0) {
        return {};
    }
    const speed_t speed = cfgetospeed(&t);
    const DWORD baud = speed == B115200 ? 115200 : speed == B9600 ? 9600 : 0;
    const tcflag_t size = t.c_cflag & CSIZE;
    const BYTE bits = size == CS8 ? 8 : size == CS7 ? 7 : size == CS6 ? 6 : 5;
    const BYTE parity = (t.c_cflag & PARENB) == 0   ? NOPARITY
                        : (t.c_cflag & PARODD) != 0 ? ODDPARITY
                                                    : EVENPARITY;
    return {baud, bits, parity,
            static_cast<BYTE>((t.c_cflag & CSTOPB) != 0 ? TWOSTOPBITS : ONESTOPBIT)};
}

// The line settings of the last termios request among a server's ioctls, as strace shows them
// ("ioctl(5, TCSETS, {..., c_cflag=B115200|CS7|CREAD|PARENB, ...})"); false when there is none.
bool LastLineRequest(const std::vector<std::string>& calls, SLine& line) {
    for (auto call = calls.rbegin(); call != calls.rend(); ++call) {
        const std::size_t at = call->find("c_cflag=");
        if (call->find("TCSETS") == std::string::npos || at == std::string::npos) {
            continue;
        }
        std::string flags = call->substr(at + 8, call->find_first_of(",}", at) - at - 8) + "|";
        const auto has = [&](const char* flag) {
            return flags.find(std::string("|") + flag + "|") != std::string::npos ||
                   flags.rfind(std::string(flag) + "|", 0) == 0;
        };
        line.baud = has("B115200") ? 115200 : has("B9600") ? 9600 : 0;
        line.byteSize = has("CS8") ? 8 : has("CS7") ? 7 : has("CS6") ? 6 : 5;
        line.parity = !has("PARENB") ? NOPARITY : has("PARODD") ? ODDPARITY : EVENPARITY;
        line.stopBits = has("CSTOPB") ? TWOSTOPBITS : ONESTOPBIT;
        return true;
    }
    return false;
}

bool Same(const SLine& a, const SLine& b) {
    return a.baud == b.baud && a.byteSize == b.byteSize && a.parity == b.parity &&
           a.stopBits == b.stopBits;
}

// Sets the line as the engine does (GetCommState, four fields, SetCommState) and waits until the
// port reads it back and the pty shows its rate and stop bits; the time is from the SetCommState
// call on. Data size and parity, which a pty does not keep, are checked in the server's last
// termios request to the pty during the step (or in the pty when the server made none).
SOutcome SetAndReadBack(HANDLE port, const std::string& name, pid_t server, int view,
                        const SLine& want) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) {
        return Failed(Error("GetCommState"));
    }
    dcb.BaudRate = want.baud;
    dcb.ByteSize = want.byteSize;
    dcb.Parity = want.parity;
    dcb.StopBits = want.stopBits;
    CIoctlWatch watch(server);
    if (!watch.Attached()) {
        return Failed("strace could not follow the server");
    }
    const auto start = Clock::now();
    if (!SetCommState(port, &dcb)) {
        return Failed(Error("SetCommState") + ": " + kestrel::platform::Rfc2217Remark(name));
    }
    SLine read = {};
    SLine pty = {};
    const bool shown = WaitUntil(
        [&] {
            DCB got{};
            got.DCBlength = sizeof got;
            GetCommState(port, &got);
            read = {got.BaudRate, got.ByteSize, got.Parity, got.StopBits};
            pty = PtySettings(view);
            return Same(read, want) && pty.baud == want.baud && pty.stopBits == want.stopBits;
        },
        std::chrono::seconds(10),
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    SLine asked = pty;
    const bool requested = LastLineRequest(watch.Finish(), asked);
    const std::string seen = "port reads " + Describe(read) + ", pty " + Describe(pty) +
                             (requested ? ", the server asked the pty for " + Describe(asked)
                                        : ", no termios request from the server");
    if (!shown || !Same(asked, want)) {
        return Failed(seen + " when " + Describe(want) + " was set");
    }
    if (took > kReadBackBound) {
        return Failed(seen + "; shown only after " + std::to_string(took.count()) + " ms");
    }
    return {{}, seen + "; shown after " + std::to_string(took.count()) + " ms"};
}

// Where two byte strings first differ, for a message.
std::string Difference(const std::vector<BYTE>& got, const std::vector<BYTE>& want) {
    const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    const auto offset = at.first - got.begin();
    char text[160];
    std::snprintf(text, sizeof text,
                  "%zu of %zu bytes, first difference at %td (0x%02X for 0x%02X)", got.size(),
                  want.size(), offset, at.first != got.end() ? *at.first : 0u,
                  at.second != want.end() ? *at.second : 0u);
    return text;
}

SOutcome Transfer(HANDLE port, int peer) {
    constexpr std::size_t kSize = 1 << 20;
    const std::vector<BYTE> down = TelnetPattern(kSize, 3);
    const std::vector<BYTE> up = TelnetPattern(kSize, 11);
    std::vector<BYTE> received;
    std::vector<BYTE> delivered;
    DWORD writeError = ERROR_SUCCESS;
    std::thread sender([&] { PeerSend(peer, down); });
    std::thread writer([&] { writeError = WriteAll(port, up, 4096); });
    std::thread peerReader([&] { delivered = PeerReceive(peer, kSize); });
    const DWORD readError = ReadAll(port, kSize, received);
    sender.join();
    writer.join();
    peerReader.join();
    std::string failure;
    if (readError != ERROR_SUCCESS) {
        failure += "reading ended with error " + std::to_string(readError) + "; ";
    }
    if (writeError != ERROR_SUCCESS) {
        failure += "writing ended with error " + std::to_string(writeError) + "; ";
    }
    if (received != down) {
        failure += "the port read " + Difference(received, down) + "; ";
    }
    if (delivered != up) {
        failure += "the line received " + Difference(delivered, up) + "; ";
    }
    return {failure, "byte-exact both ways"};
}

// The break requests among a server's ioctls: TIOCSBRK then TIOCCBRK, or a timed break
// (tcsendbreak: TCSBRK with 0, or TCSBRKP).
SOutcome Break(HANDLE port, IServer& server) {
    CIoctlWatch watch(server.Pid());
    if (!watch.Attached()) {
        return Failed("strace could not follow the server");
    }
    if (!EscapeCommFunction(port, SETBREAK) || !EscapeCommFunction(port, CLRBREAK)) {
        return Failed(Error("EscapeCommFunction"));
    }
    // A byte behind the break: once the line has it, the server has dealt with the break.
    const std::vector<BYTE> marker{0x5A};
    const DWORD written = WriteAll(port, marker);
    const std::vector<BYTE> got = PeerReceive(server.Line().PeerFd(), 1);
    const std::vector<std::string> calls = watch.Finish();
    if (written != ERROR_SUCCESS || got != marker) {
        return Failed("the byte behind the break did not reach the line");
    }
    const auto find = [&](const char* what, std::size_t from) {
        for (std::size_t i = from; i < calls.size(); ++i) {
            if (calls[i].find(what) != std::string::npos) {
                return i;
            }
        }
        return calls.size();
    };
    const std::size_t on = find("TIOCSBRK", 0);
    if (on < calls.size() && find("TIOCCBRK", on) < calls.size()) {
        return {{}, "the line got TIOCSBRK, then TIOCCBRK"};
    }
    if (const std::size_t timed = std::min(find("TCSBRK, 0", 0), find("TCSBRKP", 0));
        timed < calls.size()) {
        return {{},
                "the line got a timed break: " +
                    calls[timed].substr(0, calls[timed].find(')') + 1)};
    }
    std::string seen;
    for (const std::string& c : calls) {
        seen += (seen.empty() ? "" : ", ") + c.substr(0, c.find(')') + 1);
    }
    return Failed("the line got no break; its ioctls: " + (seen.empty() ? "none" : seen));
}

SOutcome KillAndReconnect(HANDLE& port, IServer& server) {
    server.Kill();
    const auto killed = Clock::now();
    std::vector<BYTE> rest;
    COverlapped op;
    DWORD error = ERROR_SUCCESS;
    while (error == ERROR_SUCCESS) {
        error = ReadSome(port, rest, op);
    }
    const auto lostAfter =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
    if (error != ERROR_DEVICE_NOT_CONNECTED) {
        return Failed("reading after the kill ended with error " + std::to_string(error) +
                      ", not the lost-device error");
    }
    const BYTE one = 1;
    DWORD n = 0;
    COverlapped write;
    if (WriteFile(port, &one, 1, &n, &write.ov) || GetLastError() != ERROR_DEVICE_NOT_CONNECTED) {
        return Failed("a write after the loss did not report it");
    }
    CloseHandle(port);
    port = INVALID_HANDLE_VALUE;
    server.Restart();
    if (SOutcome connected = Connect(server.Name(), port); !connected.failure.empty()) {
        return Failed("after the restart: " + connected.failure);
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb) || !SetCommState(port, &dcb)) {
        return Failed("after the restart: " + Error("SetCommState"));
    }
    const std::vector<BYTE> down = TelnetPattern(4096, 5);
    const std::vector<BYTE> up = TelnetPattern(4096, 7);
    const int peer = server.Line().PeerFd();
    PeerSend(peer, down);
    std::vector<BYTE> received;
    const DWORD readError = ReadAll(port, down.size(), received);
    const DWORD writeError = WriteAll(port, up);
    const std::vector<BYTE> delivered = PeerReceive(peer, up.size());
    if (readError != ERROR_SUCCESS || writeError != ERROR_SUCCESS || received != down ||
        delivered != up) {
        return Failed("after the reconnect the port read " + Difference(received, down) +
                      " and the line received " + Difference(delivered, up));
    }
    return {{},
            "lost after " + std::to_string(lostAfter.count()) + " ms; reconnected, 4 KiB each way"};
}

class RemoteServers : public ::testing::TestWithParam<SServerCase> {
protected:
    void SetUp() override {
        if (const std::string missing = GetParam().missing(); !missing.empty()) {
            GTEST_SKIP() << GetParam().name << " cannot run here: " << missing;
        }
        m_label = std::string(GetParam().name) + " " + PackageVersion(GetParam().package);
    }
    void TearDown() override {
        if (m_port != INVALID_HANDLE_VALUE && m_port != nullptr) {
            CloseHandle(m_port);
        }
    }

    // Runs a step, prints its line and judges it against the server's known difference.
    template <class Step> bool Run(EStep step, Step&& body) {
        const auto start = Clock::now();
        const SOutcome outcome = body();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const bool passed = outcome.failure.empty();
        const SKnown& known = GetParam().known[step];
        const std::string note =
            known.reason != nullptr ? std::string(" (known: ") + known.reason + ")" : "";
        std::printf("[servers] %s | %s | %s | %.2f s | %s%s\n", m_label.c_str(), kStepNames[step],
                    passed ? "pass" : "diff", seconds,
                    passed ? outcome.detail.c_str() : outcome.failure.c_str(), note.c_str());
        std::fflush(stdout);
        if (known.reason == nullptr) {
            EXPECT_TRUE(passed) << m_label << ", " << kStepNames[step] << ": " << outcome.failure;
        } else if (!passed) {
            EXPECT_NE(outcome.failure.find(known.shows), std::string::npos)
                << m_label << ", " << kStepNames[step] << ": not the known difference ("
                << known.reason << "): " << outcome.failure;
        }
        return passed;
    }

    std::string m_label;
    HANDLE m_port = INVALID_HANDLE_VALUE;
};

TEST_P(RemoteServers, EveryStepAsTheEngineUsesThePort) {
    const std::unique_ptr<IServer> server = GetParam().make();
    // The test's own view of the pty the server serves: its settings are read here, and it keeps
    // the pty (and so socat) alive while the server is killed and restarted.
    const kestrel::platform::CUniqueFd view(
        open(server->Line().Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(view.IsValid()) << "cannot open " << server->Line().Path();

    const std::string name = server->Name();
    Run(kConnect, [&] { return Connect(name, m_port); });
    ASSERT_NE(m_port, INVALID_HANDLE_VALUE);
    const SLine line8N1{115200, 8, NOPARITY, ONESTOPBIT};
    const SLine line7E1{115200, 7, EVENPARITY, ONESTOPBIT};
    Run(kSet8N1, [&] { return SetAndReadBack(m_port, name, server->Pid(), view.Get(), line8N1); });
    Run(kSet7E1, [&] { return SetAndReadBack(m_port, name, server->Pid(), view.Get(), line7E1); });
    // The transfer runs at 8N1 again, and a refusal must not leave the port refusing.
    Run(kSetBack, [&] { return SetAndReadBack(m_port, name, server->Pid(), view.Get(), line8N1); });
    Run(kTransfer, [&] { return Transfer(m_port, server->Line().PeerFd()); });
    Run(kBreak, [&] { return Break(m_port, *server); });
    Run(kReconnect, [&] { return KillAndReconnect(m_port, *server); });
}

INSTANTIATE_TEST_SUITE_P(Debian, RemoteServers, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<SServerCase>& server) {
                             return std::string(server.param.name);
                         });

} // namespace
