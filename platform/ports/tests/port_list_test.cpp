/*
 * Tests the Linux port listing against throw-away sysfs trees under /tmp: how names are ordered,
 * how names map to device paths, which ttys count as hardware ports, and how the caller's names
 * are merged in. FakeSysfs builds class/tty/<name> folders holding attribute files and a relative
 * "device" link, and ListSerialPorts reads that root. The expected lists show hardware ports first
 * in natural order, then the caller's names, then whichever of vnull0 and vnull1 is not already
 * there, with no name twice.
 */
#include "platform/ports/PortList.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using kestrel::platform::ListSerialPorts;
using kestrel::platform::NaturalLess;

namespace {

// A throw-away sysfs tree: class/tty/<name> directories whose "device" links lead into devices/.
class FakeSysfs {
public:
    FakeSysfs() {
        // mkdtemp fills in the X's of this writable array and creates the folder, so each fixture
        // gets a root of its own.
        char pattern[] = "/tmp/kestrel-sysfs-XXXXXX";
        m_root = mkdtemp(pattern);
        fs::create_directories(m_root / "class/tty");
    }
    ~FakeSysfs() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    // device: a path under the root for the device link ("" for none); made unless dangling.
    void AddTty(const std::string& name, const std::string& device,
                const std::map<std::string, std::string>& attributes = {}, bool dangling = false) {
        const fs::path tty = m_root / "class/tty" / name;
        fs::create_directories(tty);
        if (!device.empty()) {
            if (!dangling) {
                fs::create_directories(m_root / device);
            }
            // The link is made relative to the tty folder, as sysfs's own links are; with dangling
            // set the target folder was never made, so the link leads nowhere.
            fs::create_directory_symlink(fs::relative(m_root / device, tty), tty / "device");
        }
        for (const auto& [attribute, value] : attributes) {
            // Each attribute file holds its value and a newline, the way sysfs attribute files
            // read back.
            std::ofstream(tty / attribute) << value << "\n";
        }
    }
    std::string Root() const { return m_root.string(); }

private:
    fs::path m_root;
};

// A UART at an I/O port: a nonzero type and a nonzero port, so the listing counts the slot as a
// real port.
const std::map<std::string, std::string> kUart16550 = {
    {"type", "4"}, {"port", "0x3F8"}, {"iomem_base", "0x0"}};
// Tests append a digit so each tty gets a device folder of its own under the same PnP node.
const std::string kSerialBase = "devices/pnp0/00:04/00:04:0/00:04:0.0";

} // namespace

// Digit runs compare by numeric value, so "ttyS2" < "ttyS10" although '1' sorts before '2'; a
// 21-digit run must still compare above a 20-digit one.
TEST(PortList, NaturalOrder) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    const Case cases[] = {
        {"ttyS2", "ttyS10", true},
        {"ttyS10", "ttyS2", false},
        {"ttyS9", "ttyUSB0", true},
        {"ttyUSB0", "ttyS9", false},
        {"ttyS1", "ttyS1", false},
        {"tty", "ttyS0", true},
        {"ttyS2", "ttyS02", true}, // equal numbers: the shorter spelling first, so order is total
        {"ttyS02", "ttyS2", false},
        {"x99999999999999999999", "x100000000000000000000", true}, // beyond 64 bits
        {"Port2", "Port10", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NaturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
    }
}

TEST(PortList, DevicePaths) {
    EXPECT_EQ(kestrel::platform::DevicePathOf("ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(kestrel::platform::DevicePathOf("/tmp/pA"), "/tmp/pA");
    EXPECT_TRUE(kestrel::platform::IsVirtualPortName("vnull1"));
    EXPECT_FALSE(kestrel::platform::IsVirtualPortName("vnull2"));
}

TEST(PortList, KeepsHardwarePortsInNaturalOrder) {
    FakeSysfs sysfs;
    // The ttys are added out of order, and their device folders' digits differ from their names'
    // digits, so the expected order can come only from sorting the names.
    sysfs.AddTty("ttyS10", kSerialBase + "0", kUart16550);
    sysfs.AddTty("ttyS2", kSerialBase + "2", kUart16550);
    sysfs.AddTty("ttyS0", kSerialBase + "1", kUart16550);
    sysfs.AddTty("ttyUSB0", "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0");
    // An MMIO UART reports no I/O port but a memory base.
    sysfs.AddTty("ttyS4", kSerialBase + "4",
                 {{"type", "17"}, {"port", "0x0"}, {"iomem_base", "0xFE215040"}});

    // ttyS4 is listed despite port 0x0 because its iomem_base is nonzero.
    EXPECT_EQ(ListSerialPorts(sysfs.Root()),
              (std::vector<std::string>{"ttyS0", "ttyS2", "ttyS4", "ttyS10", "ttyUSB0", "vnull0",
                                        "vnull1"}));
}

TEST(PortList, SkipsVirtualTtysAndPlaceholders) {
    FakeSysfs sysfs;
    sysfs.AddTty("ttyS0", kSerialBase + "0", kUart16550);
    // Ttys whose device lies under devices/virtual, and "console" with no device link at all, are
    // expected to be left out.
    sysfs.AddTty("tty0", "devices/virtual/tty/tty0");
    sysfs.AddTty("ptmx", "devices/virtual/tty/ptmx");
    sysfs.AddTty("console", "");
    // 8250 slots with no UART: unknown type, or neither an I/O port nor a memory base.
    sysfs.AddTty("ttyS1", kSerialBase + "1", {{"type", "0"}, {"port", "0x2F8"}});
    sysfs.AddTty("ttyS3", kSerialBase + "3", {{"type", "4"}, {"port", "0x0"}, {"iomem_base", "0"}});
    // A device link that leads nowhere (the device went away while listing).
    sysfs.AddTty("ttyACM0", "devices/pci0000:00/gone/ttyACM0", {}, true);

    EXPECT_EQ(ListSerialPorts(sysfs.Root()),
              (std::vector<std::string>{"ttyS0", "vnull0", "vnull1"}));
}

TEST(PortList, AppendsProfileNamesThenVirtualPairWithoutDuplicates) {
    FakeSysfs sysfs;
    sysfs.AddTty("ttyUSB0", "devices/usb1/1-1/ttyUSB0");

    // Traced: ttyUSB0 comes from sysfs; /tmp/pB is appended; the caller's ttyUSB0 is already
    // there; vnull1 keeps the caller's position; /tmp/pA follows; the second /tmp/pB is dropped;
    // vnull0 goes last because vnull1 is already listed.
    EXPECT_EQ(ListSerialPorts(sysfs.Root(), {"/tmp/pB", "ttyUSB0", "vnull1", "/tmp/pA", "/tmp/pB"}),
              (std::vector<std::string>{"ttyUSB0", "/tmp/pB", "vnull1", "/tmp/pA", "vnull0"}));
}

TEST(PortList, MissingSysfsListsOnlyProfileNamesAndVirtualPair) {
    // A sysfs root that does not exist yields no hardware ports rather than an error.
    EXPECT_EQ(ListSerialPorts("/nonexistent/kestrel-sysfs", {"/dev/pts/7"}),
              (std::vector<std::string>{"/dev/pts/7", "vnull0", "vnull1"}));
}
