#include "platform/ports/PortFacts.h"
#include "platform/ports/PortList.h"

#include "platform/ports/tests/fake_port_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kestrel::platform::DescribePortFacts;
using kestrel::platform::GatherPortFacts;
using kestrel::platform::PortFacts;
using kestrel::platform::PortFolders;
using porttest::CFakePortTree;
using porttest::UsbAdapter;

namespace {

PortFolders FoldersOf(const CFakePortTree& tree) {
    return {tree.Sys().string(), tree.Dev().string()};
}

// A machine's worth of ttys: an adapter, a UART, an empty 8250 slot and a console.
struct FakeMachine {
    FakeMachine() {
        adapter.nodeTarget = "/dev/null"; // a character device for the node to lead to
        tree.AddUsbAdapter(adapter);
        tree.AddBuiltInUart("ttyS0", "00:04");
        tree.AddPlaceholderUart("ttyS1");
        tree.AddVirtualConsole("tty1");
    }
    CFakePortTree tree;
    UsbAdapter adapter;
};

} // namespace

TEST(PortFacts, ListSkipsPlaceholderAndConsole) {
    FakeMachine m;
    EXPECT_EQ(kestrel::platform::ListSerialPorts(m.tree.Sys().string(), {"/tmp/pA"}),
              (std::vector<std::string>{"ttyS0", "ttyUSB0", "/tmp/pA", "vnull0", "vnull1"}));
}

TEST(PortFacts, GatheredFromSysfsAndLinks) {
    FakeMachine m;
    const PortFolders folders = FoldersOf(m.tree);
    const std::string byId = (m.tree.Dev() / "serial/by-id" / m.adapter.ById()).string();
    const std::string byPath = (m.tree.Dev() / "serial/by-path" / m.adapter.ByPath()).string();

    PortFacts usb;
    usb.driver = "ftdi_sio";
    usb.usb = true;
    usb.vendorId = "0403";
    usb.productId = "6001";
    usb.manufacturer = "FTDI";
    usb.product = "FT232R USB UART";
    usb.serialNumber = "A50285BI";
    usb.interfaceNumber = "00";
    usb.aliases = {byId, byPath};
    PortFacts uart;
    uart.driver = "serial"; // the PnP driver, not the serial core's "port" in between
    PortFacts slot;
    slot.driver = "serial8250";

    struct Case {
        std::string name;
        PortFacts expected;
    };
    const Case cases[] = {
        {"ttyUSB0", usb},
        {byId, usb}, // a stable name has the facts of the tty it leads to
        {"ttyS0", uart},
        {"ttyS1", slot}, // not listed, but its facts are still what sysfs says
        {"tty1", PortFacts{}},
        {"vnull0", PortFacts{}},
        {"/tmp/kestrel-no-such-port", PortFacts{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PortFacts facts = GatherPortFacts(c.name, folders);
        EXPECT_EQ(facts.driver, c.expected.driver);
        EXPECT_EQ(facts.usb, c.expected.usb);
        EXPECT_EQ(facts.vendorId + ":" + facts.productId,
                  c.expected.vendorId + ":" + c.expected.productId);
        EXPECT_EQ(facts.manufacturer, c.expected.manufacturer);
        EXPECT_EQ(facts.product, c.expected.product);
        EXPECT_EQ(facts.serialNumber, c.expected.serialNumber);
        EXPECT_EQ(facts.interfaceNumber, c.expected.interfaceNumber);
        EXPECT_EQ(facts.aliases, c.expected.aliases);
    }

    EXPECT_EQ(
        DescribePortFacts(GatherPortFacts("ttyUSB0", folders)),
        (std::vector<std::string>{"Driver: ftdi_sio", "USB 0403:6001, interface 00",
                                  "Manufacturer: FTDI", "Product: FT232R USB UART",
                                  "Serial number: A50285BI", "Also: " + byId, "Also: " + byPath}));
    EXPECT_EQ(DescribePortFacts(GatherPortFacts("ttyS0", folders)),
              std::vector<std::string>{"Driver: serial"});
    EXPECT_TRUE(DescribePortFacts(PortFacts{}).empty());
}

TEST(PortFacts, StableNameFollowsTheAdapterToItsNewTty) {
    CFakePortTree tree;
    const PortFolders folders = FoldersOf(tree);
    UsbAdapter adapter;
    adapter.nodeTarget = "/dev/null"; // a character device the name can lead to
    tree.AddUsbAdapter(adapter);
    const std::string byId = (tree.Dev() / "serial/by-id" / adapter.ById()).string();
    EXPECT_TRUE(kestrel::platform::IsByIdAlias(byId, folders));
    EXPECT_FALSE(kestrel::platform::IsByIdAlias((tree.Dev() / "ttyUSB0").string(), folders));
    // The node itself is a link here; the name is the device folder's entry, not what it leads to.
    EXPECT_EQ(kestrel::platform::TtyNameBehind(byId, folders), "ttyUSB0");

    tree.RemoveUsbAdapter(adapter);
    EXPECT_EQ(kestrel::platform::TtyNameBehind(byId, folders), "");

    // Plugged back while another adapter took its old name.
    adapter.tty = "ttyUSB1";
    tree.AddUsbAdapter(adapter);
    EXPECT_EQ(kestrel::platform::TtyNameBehind(byId, folders), "ttyUSB1");
    EXPECT_EQ(GatherPortFacts("ttyUSB1", folders).aliases.front(), byId);
}
