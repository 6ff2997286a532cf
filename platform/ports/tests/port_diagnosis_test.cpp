// The plain-words reasons a port cannot be used: not a serial port, refused settings, missing
// group membership, the program that holds a busy port (of a pty, the slave's user, never the
// pair's maker), and a port this program has connected itself.

#include "platform/serial/Comm.h"
#include "platform/ports/PortAvailability.h"
#include "platform/ports/PortDiagnosis.h"
#include "tests/support/Process.h"
#include "tests/support/SocatPair.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <pty.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kestrel::platform;

namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A forked child inherits this name, so the expected holder descriptions can name the children by
// it.
std::string OwnProgramName() {
    std::string name;
    std::getline(std::ifstream("/proc/self/comm"), name);
    return name;
}

// A child process that holds a path open (and, if asked, flocked) until destroyed. It keeps no
// copy of the descriptor given as `parentMaster`: a process holding a pty's master is the pair's
// maker, not a user of the port.
class CChildHolder {
public:
    // Two pipes form a handshake. The child writes 'y' or 'n' on ready once it holds the path (or
    // has failed to), and the parent blocks on that read, so the hold is in place when the
    // constructor returns. If a pipe cannot be made, m_pid stays -1 and IsHolding is false.
    CChildHolder(const std::string& path, bool lock, int parentMaster = -1) {
        int ready[2];
        int release[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            // The child must close its write end of release; otherwise its own read below would
            // never see end of file when the parent closes.
            close(release[1]);
            close(ready[0]);
            // Drops the test's copy of the pty master, so the child is seen as a user of the slave
            // and not as the pair's maker.
            if (parentMaster >= 0) {
                close(parentMaster);
            }
            // O_NOCTTY keeps the opened tty from becoming the child's controlling terminal.
            const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
            // LOCK_NB makes a lock that is already held answer 'n' rather than block the child
            // forever.
            char byte = fd >= 0 && (!lock || flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
            (void)!write(ready[1], &byte, 1);
            (void)!read(release[0], &byte, 1);
            _exit(0);
        }
        // With its own copy of ready[1] closed, a child that dies before writing makes the read
        // below return 0 instead of hanging.
        close(ready[1]);
        close(release[0]);
        m_release = release[1];
        char byte = 0;
        m_bHolding = read(ready[0], &byte, 1) == 1 && byte == 'y';
        close(ready[0]);
    }
    // Closing release gives the child end of file, so it exits. waitpid then reaps it, so its hold
    // is gone and no zombie remains.
    ~CChildHolder() {
        if (m_pid > 0) {
            close(m_release);
            waitpid(m_pid, nullptr, 0);
        }
    }
    CChildHolder(const CChildHolder&) = delete;
    CChildHolder& operator=(const CChildHolder&) = delete;

    bool IsHolding() const { return m_bHolding; }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_bHolding = false;
};

// A child process that makes a pty with openpty and keeps both of its ends, as socat does, until
// destroyed.
class CPtyMaker {
public:
    // The child sends the whole PATH_MAX buffer. A short read, or an empty name when openpty
    // fails, leaves SlavePath empty, which the test asserts against.
    CPtyMaker() {
        int ready[2];
        int release[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(release[1]);
            close(ready[0]);
            int master = -1;
            int slave = -1;
            char name[PATH_MAX] = {};
            if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
                name[0] = '\0';
            }
            (void)!write(ready[1], name, sizeof name);
            char byte = 0;
            (void)!read(release[0], &byte, 1);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        m_release = release[1];
        char name[PATH_MAX] = {};
        if (read(ready[0], name, sizeof name) == static_cast<ssize_t>(sizeof name)) {
            m_slavePath = name;
        }
        close(ready[0]);
    }
    ~CPtyMaker() {
        if (m_pid > 0) {
            close(m_release);
            waitpid(m_pid, nullptr, 0);
        }
    }
    CPtyMaker(const CPtyMaker&) = delete;
    CPtyMaker& operator=(const CPtyMaker&) = delete;

    const std::string& SlavePath() const { return m_slavePath; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    std::string m_slavePath;
};

class PortDiagnosisTest : public testing::Test {
protected:
    void SetUp() override {
        char name[PATH_MAX] = {};
        int slave = -1;
        ASSERT_EQ(openpty(&m_nMaster, &slave, name, nullptr, nullptr), 0);
        // Closing the slave leaves the test holding only the master, so it is the pair's maker and
        // the slave counts as free.
        close(slave);
        m_slavePath = name;
        char pattern[] = "/tmp/kestrel-diag-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        close(m_nMaster);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    int m_nMaster = -1;
    std::string m_slavePath;
    fs::path m_dir;
};

} // namespace

// A missing path gets no words from NotASerialPortReason, yet UnavailablePortReason does say that
// it does not exist. The two functions agree on every other case shown here.
TEST_F(PortDiagnosisTest, PathsThatAreNoSerialPortSayWhatTheyAre) {
    const std::string file = (m_dir / "capture.bin").string();
    std::ofstream(file) << "bytes";
    const struct {
        std::string path;
        std::string reason; // empty: a serial port, or nothing to say about it here
    } cases[] = {
        {file, file + " is not a serial port: it is a regular file."},
        {m_dir.string(), m_dir.string() + " is not a serial port: it is a folder."},
        {"/dev/null", "/dev/null is not a serial port: it is the null device (character device "
                      "1:3, class mem)."},
        {m_slavePath, ""},
        {(m_dir / "missing").string(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NotASerialPortReason(c.path), c.reason) << c.path;
    }
    EXPECT_EQ(UnavailablePortReason("/dev/null"), cases[2].reason);
    EXPECT_EQ(UnavailablePortReason(m_slavePath), "");
    EXPECT_TRUE(Contains(UnavailablePortReason((m_dir / "missing").string()), "does not exist"));
}

// Only a part of each explanation is compared. The first three cases name the refused setting,
// while the mark-parity and 256000-baud cases quote the whole line as DescribeLineSettings writes
// it and then name the likely cause.
TEST(PortDiagnosis, RefusedSettingsNameTheSettingAndTheFix) {
    const struct {
        DWORD baud;
        BYTE dataBits;
        BYTE parity;
        BYTE stopBits;
        const char* says;
    } cases[] = {
        {9600, 8, NOPARITY, ONE5STOPBITS,
         "ttyUSB0: the driver refused 1.5 stop bits with 8 data bits.\nLinux has 1.5 stop bits "
         "only with 5 data bits"},
        {9600, 5, NOPARITY, TWOSTOPBITS,
         "ttyUSB0: the driver refused 2 stop bits with 5 data bits"},
        {0, 8, NOPARITY, ONESTOPBIT, "ttyUSB0: the driver refused an empty baud rate"},
        {9600, 8, MARKPARITY, ONESTOPBIT,
         "9600 baud, 8 data bits, mark parity, 1 stop bit.\nThis device may not have mark or "
         "space parity"},
        {256000, 7, EVENPARITY, TWOSTOPBITS,
         "256000 baud, 7 data bits, even parity, 2 stop bits.\nThe likely cause is the baud rate"},
    };
    for (const auto& c : cases) {
        const std::string text =
            ExplainRefusedSettings("ttyUSB0", c.baud, c.dataBits, c.parity, c.stopBits);
        EXPECT_TRUE(Contains(text, c.says)) << text;
    }
}

// Three sets of facts lead to three kinds of advice: join the owning group, log in again after
// joining, or accept that only the owner may open the port.
TEST(PortDiagnosis, PermissionAdviceFollowsTheUsersGroups) {
    const struct {
        PermissionFacts facts;
        const char* says;
    } cases[] = {
        {{"/dev/ttyUSB0", "root", "dialout", true, false, false},
         "/dev/ttyUSB0: permission denied. You are not a member of the group \"dialout\" that "
         "owns it.\nAdd yourself to it, then log out and in again:\n    sudo usermod -aG dialout "
         "$USER"},
        {{"/dev/ttyACM0", "root", "uucp", true, true, false},
         "You were added to the group \"uucp\" that owns it, but this login session started "
         "before that.\nLog out and in again (or run: newgrp uucp)."},
        {{"/dev/ttyS4", "root", "root", false, false, false},
         "/dev/ttyS4: permission denied. Only its owner, root, may open it"},
    };
    for (const auto& c : cases) {
        const std::string text = ExplainPermission(c.facts);
        EXPECT_TRUE(Contains(text, c.says)) << text;
    }
}

TEST_F(PortDiagnosisTest, BusyPortNamesTheProgramThatHoldsIt) {
    const std::string program = OwnProgramName(); // a forked copy carries the same name
    ASSERT_FALSE(program.empty());
    // Both a flock and a plain open must name the holding child by program name and pid. m_nMaster
    // is passed so the child drops its copy of the master.
    for (const bool lock : {true, false}) {
        SCOPED_TRACE(lock ? "flock" : "only open");
        CChildHolder holder(m_slavePath, lock, m_nMaster);
        ASSERT_TRUE(holder.IsHolding());
        const std::string named = program + " (process " + std::to_string(holder.Pid()) + ")";
        const std::string text = ExplainOpenFailure(m_slavePath, ERROR_SHARING_VIOLATION);
        EXPECT_EQ(text, m_slavePath + " is in use by another program: " + named +
                            ".\nClose it there, then connect again.");
        // Only the flock case is compared, because a plain open is not compared here with
        // UnavailablePortReason.
        if (lock) {
            // A flock alone makes the ports bar grey the button; it gives the same words.
            EXPECT_EQ(UnavailablePortReason(m_slavePath), text);
        }
    }
    // By now every holder has been destroyed, so nothing holds the slave and the explanation falls
    // back to saying the system does not name the program.
    EXPECT_EQ(ExplainOpenFailure(m_slavePath, ERROR_SHARING_VIOLATION),
              m_slavePath + " is in use by another program (the system does not say which).\n"
                            "Close it there, then connect again.");
    EXPECT_TRUE(Contains(ExplainOpenFailure((m_dir / "gone").string(), ERROR_FILE_NOT_FOUND),
                         "/gone does not exist.\nCheck that the device is plugged in"));
}

// The maker keeps the master and a slave descriptor, yet the slave must read as free. Only a
// second process that opens the slave is reported, as exactly one holder with how "open".
TEST(PortDiagnosis, PtyMakerIsNoHolderButTheSlavesUserIs) {
    const std::string program = OwnProgramName(); // a forked copy carries the same name
    CPtyMaker child;
    ASSERT_FALSE(child.SlavePath().empty());
    std::vector<std::pair<std::string, std::string>> ports{{"made by a child", child.SlavePath()}};
    // The socat pair is built only when socat is installed; otherwise only the child's pty is
    // tried.
    std::optional<kestrel::test::CSocatPair> socat;
    if (kestrel::test::HaveProgram("socat")) {
        socat.emplace(kestrel::test::CSocatPair::PeerEnd::Closed);
        ASSERT_TRUE(socat->Ok()) << socat->Error();
        ports.emplace_back("made by socat", socat->Path());
    } else {
        std::cout << "socat is not installed: only the child's pty is tried\n";
    }
    for (const auto& [what, path] : ports) {
        SCOPED_TRACE(what);
        // The slave is free: its maker holds the master and a slave descriptor of its own.
        EXPECT_TRUE(FindPortHolders(path).empty());
        EXPECT_EQ(UnavailablePortReason(path), "");
        EXPECT_EQ(CPortAvailability().Check({path}), std::vector<bool>{true});

        // Another process opens the slave: it is the port's user.
        CChildHolder holder(path, false);
        EXPECT_TRUE(holder.IsHolding());
        const std::vector<PortHolder> holders = FindPortHolders(path);
        EXPECT_EQ(holders.size(), 1u);
        if (!holders.empty()) {
            EXPECT_EQ(holders[0].pid, holder.Pid());
            EXPECT_EQ(holders[0].how, "open");
        }
        EXPECT_EQ(ExplainOpenFailure(path, ERROR_SHARING_VIOLATION),
                  path + " is in use by another program: " + program + " (process " +
                      std::to_string(holder.Pid()) + ").\nClose it there, then connect again.");
    }
}

TEST_F(PortDiagnosisTest, PortConnectedHereIsNamedByItsWindowUnderEveryName) {
    const std::string link = (m_dir / "pA").string();
    fs::create_symlink(m_slavePath, link);
    // The source lists vnull0 under Kestrel2 and the link under Kestrel3. The slave itself is not
    // listed, so finding it under Kestrel3 shows that names are matched by the device they lead
    // to.
    SetConnectedHereSource([link] {
        return std::vector<ConnectedHerePort>{{"vnull0", "Kestrel2"}, {link, "Kestrel3"}};
    });
    // The destructor uninstalls the source even when a fatal assertion ends the test early, so
    // later tests see no source.
    struct Uninstall {
        ~Uninstall() { SetConnectedHereSource({}); }
    } uninstall;
    const struct {
        std::string name;
        std::string place;
    } cases[] = {
        {"vnull0", "Kestrel2"},
        {"vnull1", ""},
        {link, "Kestrel3"},
        {m_slavePath, "Kestrel3"}, // the device the link leads to
        {"rfc2217://bench-pi:2217", ""},
        {(m_dir / "missing").string(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectedHerePlace(c.name), c.place) << c.name;
    }
    // Every path to the fact says the same words, and nothing calls it another program's.
    EXPECT_EQ(UnavailablePortReason("vnull0"), "Connected in Kestrel2.");
    EXPECT_EQ(UnavailablePortReason(m_slavePath), "Connected in Kestrel3.");
    EXPECT_EQ(ExplainOpenFailure(m_slavePath, ERROR_SHARING_VIOLATION),
              "Connected in Kestrel3.\nDisconnect it there first.");
    // Ports connected here are unavailable: vnull0 directly, and the slave through its link.
    // vnull1 is not listed and stays available.
    EXPECT_EQ(CPortAvailability().Check({"vnull0", "vnull1", m_slavePath}),
              (std::vector<bool>{false, true, false}));

    // With the source uninstalled, the same names read as free again and Check marks every one
    // available.
    SetConnectedHereSource({});
    EXPECT_EQ(ConnectedHerePlace("vnull0"), "");
    EXPECT_EQ(UnavailablePortReason("vnull0"), "");
    EXPECT_EQ(CPortAvailability().Check({"vnull0", m_slavePath}), (std::vector<bool>{true, true}));
}

// Each error code gets words that name the host and port taken from the remote name. A code with
// no remote explanation falls back to the general sentence with its number.
TEST(PortDiagnosis, RemotePortFailuresSayWhyAndTheFix) {
    const struct {
        const char* name;
        DWORD error;
        const char* says;
    } cases[] = {
        {"rfc2217://bench-pi:2217", ERROR_CONNECTION_REFUSED,
         "Nothing answers at bench-pi:2217: the connection was refused.\nCheck that the server "
         "(for example ser2net) runs and listens on that port."},
        {"rfc2217://bench-pi:2217", ERROR_BAD_NET_NAME,
         "rfc2217://bench-pi:2217: host not found: bench-pi is not a known host name.\n"},
        {"rfc2217://[fd00::7]:4000", ERROR_NETWORK_UNREACHABLE,
         "rfc2217://[fd00::7]:4000: the network of fd00::7 cannot be reached"},
        {"rfc2217://10.0.0.9:2217", ERROR_HOST_UNREACHABLE,
         "rfc2217://10.0.0.9:2217: the host 10.0.0.9 cannot be reached.\nCheck that it is"},
        {"rfc2217://10.0.0.9:2217", ERROR_TIMEOUT,
         "rfc2217://10.0.0.9:2217: no answer within 3 s from 10.0.0.9:2217.\n"},
        {"rfc2217://localhost:22", ERROR_NOT_SUPPORTED,
         "rfc2217://localhost:22: the server at localhost:22 does not offer remote serial-port "
         "control (RFC 2217).\nSet that server port up for it (in ser2net: accepter "
         "telnet(rfc2217),tcp,<port>)."},
        {"rfc2217://bench-pi", ERROR_INVALID_NAME,
         "rfc2217://bench-pi cannot be opened: the name is not of the form "
         "rfc2217://host:port.\n"},
        // A code the remote side does not explain keeps the general words.
        {"rfc2217://bench-pi:2217", ERROR_GEN_FAILURE,
         "rfc2217://bench-pi:2217 could not be opened (system error 31)."},
    };
    for (const auto& c : cases) {
        const std::string text = ExplainOpenFailure(c.name, c.error);
        EXPECT_TRUE(Contains(text, c.says)) << c.error << ": " << text;
    }
    // Nothing on this computer stands against a remote name (no "does not exist" from a stat).
    EXPECT_EQ(UnavailablePortReason("rfc2217://bench-pi:2217"), "");
}
