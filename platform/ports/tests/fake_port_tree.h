#pragma once
// A throw-away sysfs tree and device folder laid out as the kernel and udev lay them out, for the
// port list, the port facts and the hot-plug watch: class/tty entries are links into devices/,
// each tty's "device" link leads to the device that registered it, and drivers are links into
// bus/. The kinds of tty a machine has: a USB adapter (with serial/by-id and by-path links), a
// built-in UART, an 8250 slot with no UART behind it, and a virtual console.

#include <filesystem>
#include <fstream>
#include <map>
#include <stdlib.h>
#include <string>
#include <system_error>

namespace porttest {

namespace fs = std::filesystem;

struct UsbAdapter {
    std::string tty = "ttyUSB0";
    std::string usbPath = "1-1"; // the USB device's name on its bus
    std::string driver = "ftdi_sio";
    std::string vendorId = "0403";
    std::string productId = "6001";
    std::string manufacturer = "FTDI";
    std::string product = "FT232R USB UART";
    std::string serial = "A50285BI";
    std::string interfaceNumber = "00";
    // The node: a link to this path (a pty, say) when given, else nothing in the device folder.
    std::string nodeTarget;

    std::string ById() const {
        return "usb-" + manufacturer + "_" + Underscored(product) + "_" + serial + "-if" +
               interfaceNumber + "-port0";
    }
    std::string ByPath() const {
        return "pci-0000:00:14.0-usb-0:" + usbPath.substr(2) + ":1.0-port0";
    }
    static std::string Underscored(std::string text) {
        for (char& c : text) {
            c = c == ' ' ? '_' : c;
        }
        return text;
    }
};

class CFakePortTree {
public:
    CFakePortTree() {
        char pattern[] = "/tmp/kestrel-ports-XXXXXX";
        m_root = mkdtemp(pattern);
        fs::create_directories(Sys() / "class/tty");
        fs::create_directories(Sys() / "devices/virtual/tty");
        fs::create_directories(Dev());
    }
    ~CFakePortTree() {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    CFakePortTree(const CFakePortTree&) = delete;
    CFakePortTree& operator=(const CFakePortTree&) = delete;

    fs::path Sys() const { return m_root / "sys"; }
    fs::path Dev() const { return m_root / "dev"; }

    void AddUsbAdapter(const UsbAdapter& a) {
        const fs::path usb = Sys() / "devices/pci0000:00/0000:00:14.0/usb1" / a.usbPath;
        const fs::path iface = usb / (a.usbPath + ":1.0");
        const fs::path port = iface / a.tty;
        fs::create_directories(port / "tty" / a.tty);
        Write(usb / "idVendor", a.vendorId);
        Write(usb / "idProduct", a.productId);
        Write(usb / "manufacturer", a.manufacturer);
        Write(usb / "product", a.product);
        Write(usb / "serial", a.serial);
        Write(iface / "bInterfaceNumber", a.interfaceNumber);
        Driver(usb, "usb", "usb");
        Driver(iface, "usb", a.driver);
        Driver(port, "usb-serial", a.driver);
        AddClassEntry(a.tty, port / "tty" / a.tty, port);
        if (!a.nodeTarget.empty()) {
            fs::create_symlink(a.nodeTarget, Dev() / a.tty);
        }
        fs::create_directories(Dev() / "serial/by-id");
        fs::create_directories(Dev() / "serial/by-path");
        fs::create_symlink("../../" + a.tty, Dev() / "serial/by-id" / a.ById());
        fs::create_symlink("../../" + a.tty, Dev() / "serial/by-path" / a.ByPath());
    }

    // What unplugging does: the kernel takes the tty and its device away, udev (or devtmpfs) the
    // node, udev the links.
    void RemoveUsbAdapter(const UsbAdapter& a) {
        std::error_code ec;
        fs::remove(Sys() / "class/tty" / a.tty, ec);
        fs::remove_all(Sys() / "devices/pci0000:00/0000:00:14.0/usb1" / a.usbPath, ec);
        fs::remove(Dev() / a.tty, ec);
        fs::remove(Dev() / "serial/by-id" / a.ById(), ec);
        fs::remove(Dev() / "serial/by-path" / a.ByPath(), ec);
    }

    // A 16550 found by PnP, as on current kernels: pnp device, then the serial core's controller
    // and port devices, then the tty.
    void AddBuiltInUart(const std::string& tty, const std::string& pnp) {
        const fs::path dev = Sys() / "devices/pnp0" / pnp;
        const fs::path port = dev / (pnp + ":0") / (pnp + ":0.0");
        fs::create_directories(port / "tty" / tty);
        Driver(dev, "pnp", "serial");
        Driver(dev / (pnp + ":0"), "serial-base", "ctrl");
        Driver(port, "serial-base", "port");
        AddClassEntry(tty, port / "tty" / tty, port);
        Write(port / "tty" / tty / "type", "4");
        Write(port / "tty" / tty / "port", "0x3F8");
        Write(port / "tty" / tty / "iomem_base", "0x0");
    }

    // One of the slots the 8250 driver registers whether or not a UART is there.
    void AddPlaceholderUart(const std::string& tty) {
        const fs::path port =
            Sys() / "devices/platform/serial8250/serial8250:0" / ("serial8250:0." + tty.substr(4));
        fs::create_directories(port / "tty" / tty);
        Driver(Sys() / "devices/platform/serial8250", "platform", "serial8250");
        Driver(port, "serial-base", "port");
        AddClassEntry(tty, port / "tty" / tty, port);
        Write(port / "tty" / tty / "type", "0");
        Write(port / "tty" / tty / "port", "0x0");
        Write(port / "tty" / tty / "iomem_base", "0x0");
    }

    void AddVirtualConsole(const std::string& tty) {
        const fs::path dir = Sys() / "devices/virtual/tty" / tty;
        fs::create_directories(dir);
        fs::create_directory_symlink(fs::relative(dir, Sys() / "class/tty"),
                                     Sys() / "class/tty" / tty);
    }

private:
    static void Write(const fs::path& file, const std::string& value) {
        std::ofstream(file) << value << "\n";
    }
    void Driver(const fs::path& device, const std::string& bus, const std::string& driver) {
        const fs::path target = Sys() / "bus" / bus / "drivers" / driver;
        fs::create_directories(target);
        std::error_code ec;
        fs::create_directory_symlink(fs::relative(target, device), device / "driver", ec);
    }
    void AddClassEntry(const std::string& tty, const fs::path& ttyDir, const fs::path& device) {
        fs::create_directory_symlink(fs::relative(ttyDir, Sys() / "class/tty"),
                                     Sys() / "class/tty" / tty);
        fs::create_directory_symlink(fs::relative(device, ttyDir), ttyDir / "device");
    }

    fs::path m_root;
};

} // namespace porttest
