#include "platform/ports/PortWatch.h"

#include "platform/ports/tests/fake_port_tree.h"

#include <gtest/gtest.h>

#include <poll.h>

using kestrel::platform::CPortWatch;
using porttest::CFakePortTree;
using porttest::UsbAdapter;

namespace {

// Waits for the watch to report (generously: the machine may be busy) and drains it.
bool Reported(CPortWatch& watch) {
    pollfd p{watch.Fd(), POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) {
        return false;
    }
    return watch.Drain();
}

} // namespace

TEST(PortWatch, DeviceFolderChangesAreReportedWithoutUdev) {
    CFakePortTree tree;
    CPortWatch watch({tree.Sys().string(), tree.Dev().string()});
    // A folder of our own is never the system's: udev's reports would be about other nodes.
    ASSERT_EQ(watch.GetMethod(), CPortWatch::Method::Inotify);
    ASSERT_GE(watch.Fd(), 0);
    EXPECT_FALSE(watch.Drain());

    UsbAdapter adapter;
    adapter.nodeTarget = "/dev/null";
    tree.AddUsbAdapter(adapter);
    EXPECT_TRUE(Reported(watch));
    EXPECT_FALSE(watch.Drain()) << "a report is drained once";

    // The alias folders appeared with the adapter and are watched from then on.
    std::filesystem::remove(tree.Dev() / "serial/by-id" / adapter.ById());
    EXPECT_TRUE(Reported(watch));

    tree.RemoveUsbAdapter(adapter);
    EXPECT_TRUE(Reported(watch));
}

TEST(PortWatch, MissingDeviceFolderLeavesTheTimer) {
    CPortWatch watch({"/nonexistent/kestrel-sys", "/nonexistent/kestrel-dev"});
    EXPECT_EQ(watch.GetMethod(), CPortWatch::Method::Timer);
    EXPECT_EQ(watch.Fd(), -1);
    EXPECT_FALSE(watch.Drain());
}
