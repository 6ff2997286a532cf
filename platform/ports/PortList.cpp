/*
 * Orders port names and builds the list offered to the user. NaturalLess walks both names
 * together, comparing digit runs by numeric value and other bytes one by one. ListSerialPorts
 * merges the hardware ttys, the extra names and the virtual pair, in that order, with no
 * duplicates.
 */
#include "platform/ports/PortList.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

namespace kestrel::platform {

namespace {

bool IsDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Empty names and names already present are skipped, so a name keeps the place of its first
// appearance.
void AddUnique(std::vector<std::string>& names, const std::string& name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
    }
}

} // namespace

// "ttyS2" against "ttyS10": the runs "2" and "10" differ in length after zero-skipping, so the
// shorter run sorts first and the result is true.
bool NaturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            std::size_t ei = i;
            std::size_t ej = j;
            while (ei < a.size() && IsDigit(a[ei])) {
                ++ei;
            }
            while (ej < b.size() && IsDigit(b[ej])) {
                ++ej;
            }
            // Compare the runs as numbers of any length: skip leading zeros, then the longer run
            // is the larger, then digit by digit.
            std::size_t zi = i;
            std::size_t zj = j;
            // Stops one short of the run's end, so an all-zero run such as "000" keeps one '0'.
            while (zi + 1 < ei && a[zi] == '0') {
                ++zi;
            }
            while (zj + 1 < ej && b[zj] == '0') {
                ++zj;
            }
            const std::string_view ra(a.data() + zi, ei - zi);
            const std::string_view rb(b.data() + zj, ej - zj);
            if (ra.size() != rb.size()) {
                return ra.size() < rb.size();
            }
            if (ra != rb) {
                return ra < rb;
            }
            // Equal values with different leading zeros: the shorter run sorts first, so "ttyS1"
            // comes before "ttyS01".
            if (ei - i != ej - j) {
                return ei - i < ej - j;
            }
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) {
            // Bytes compare as unsigned, so bytes above 127 sort after ASCII.
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        }
        ++i;
        ++j;
    }
    // A name that is a prefix of the other sorts first; equal names give false.
    return a.size() - i < b.size() - j;
}

std::vector<std::string> ListSerialPorts(const std::string& sysfsRoot,
                                         const std::vector<std::string>& extraNames) {
    const std::vector<std::string> hardware = ListHardwarePorts(sysfsRoot);
    std::vector<std::string> names;
    for (const std::string& name : hardware) {
        AddUnique(names, name);
    }
    for (const std::string& name : extraNames) {
        AddUnique(names, name);
    }
    AddUnique(names, "vnull0");
    AddUnique(names, "vnull1");
    return names;
}

} // namespace kestrel::platform
