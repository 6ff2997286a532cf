// Prints what one availability pass of the ports bar costs for eight ports (four free ptys, one
// pty held by flock, a missing node, the virtual pair), what listing the ports costs, and what the
// hot-plug rescan costs (listing plus each port's facts from sysfs and the alias links). The pass
// runs on the user-interface thread every idle period and the rescan every second and on each
// device-folder report, so both must stay well under a millisecond.

#include "platform/ports/PortAvailability.h"
#include "platform/ports/PortFacts.h"
#include "platform/ports/PortList.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <pty.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

template <class Work> double MedianMicroseconds(int rounds, Work work) {
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main() {
    std::vector<std::string> names;
    std::vector<int> fds;
    for (int i = 0; i < 5; ++i) {
        int master = -1;
        int slave = -1;
        char name[PATH_MAX] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            std::perror("openpty");
            return 1;
        }
        fds.push_back(master);
        fds.push_back(slave);
        names.push_back(name);
    }
    if (flock(fds.back(), LOCK_EX | LOCK_NB) != 0) {
        std::perror("flock");
        return 1;
    }
    names.push_back("/dev/kestrel-no-such-port");
    names.push_back("vnull0");
    names.push_back("vnull1");

    const kestrel::platform::CPortAvailability availability;
    std::size_t available = 0;
    const double pass = MedianMicroseconds(2000, [&] {
        const std::vector<bool> result = availability.Check(names);
        available = static_cast<std::size_t>(std::count(result.begin(), result.end(), true));
    });
    std::size_t listed = 0;
    const double list = MedianMicroseconds(
        200, [&] { listed = kestrel::platform::ListSerialPorts("/sys", {}).size(); });
    const kestrel::platform::PortFolders folders;
    std::size_t described = 0;
    const double rescan = MedianMicroseconds(200, [&] {
        described = 0;
        for (const std::string& name : kestrel::platform::ListSerialPorts(folders.sysfsRoot, {})) {
            described += kestrel::platform::DescribePortFacts(
                             kestrel::platform::GatherPortFacts(name, folders))
                             .size();
        }
    });
    std::printf("availability pass, %zu ports (%zu available): %.1f us median\n", names.size(),
                available, pass);
    std::printf("port listing of /sys (%zu names): %.1f us median\n", listed, list);
    std::printf("hot-plug rescan of /sys with facts (%zu names, %zu fact lines): %.1f us median\n",
                listed, described, rescan);
    for (int fd : fds) {
        close(fd);
    }
    return pass < 1000.0 ? 0 : 1;
}
