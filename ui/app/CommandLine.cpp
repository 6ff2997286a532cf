/*
 * Parses the program's arguments into an action and a list of ports without needing Qt, accepting
 * Qt's display options only to step over them. ParseCommandLine walks the arguments once. Plain
 * words become ports, help and version flags are remembered and settled at the end, and anything
 * else must match an entry of kQtOptions or the parse fails. ResolvePortArgument then maps each
 * port argument onto a name from the ports bar.
 */
#include "ui/app/CommandLine.h"

#include "platform/ports/PortList.h"

#include <algorithm>
#include <array>
#include <string_view>

#ifndef KESTREL_VERSION
// Used only when the build defines no version of its own.
#define KESTREL_VERSION "1.0"
#endif

namespace {

// Qt's start-up options, each with whether it takes a value. Qt accepts them with one dash or
// two, and the value as the next argument or after "=".
struct QtOption {
    std::string_view name;
    // A value comes either after "=" in the same argument or as the whole next argument.
    bool takesValue;
};
// Names are stored without dashes or "=", since the parser strips both before the lookup.
constexpr std::array<QtOption, 20> kQtOptions{{
    {"platform", true},
    {"platformpluginpath", true},
    {"platformtheme", true},
    {"plugin", true},
    {"qwindowgeometry", true},
    {"qwindowicon", true},
    {"qwindowtitle", true},
    {"display", true},
    {"geometry", true},
    {"title", true},
    {"name", true},
    {"icon", true},
    {"style", true},
    {"stylesheet", true},
    {"session", true},
    {"reverse", false},
    {"widgetcount", false},
    {"nograb", false},
    {"dograb", false},
    {"sync", false},
}};

// Exact, case-sensitive match; null when no entry has that name.
const QtOption* FindQtOption(std::string_view name) {
    const auto it = std::find_if(kQtOptions.begin(), kQtOptions.end(),
                                 [name](const QtOption& option) { return option.name == name; });
    return it == kQtOptions.end() ? nullptr : &*it;
}

// Starts from a fresh result, so ports read before the error are not returned.
CCommandLine Failed(std::string reason) {
    CCommandLine result;
    result.action = CCommandLine::Action::Error;
    result.error = std::move(reason);
    return result;
}

} // namespace

CCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    CCommandLine result;
    bool help = false;
    bool version = false;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-" counts as a port, as does every argument after "--"; only an empty argument
        // is refused.
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            if (argument.empty()) {
                return Failed("empty port name");
            }
            result.ports.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (argument == "-h" || argument == "--help" || argument == "-?") {
            help = true;
            continue;
        }
        if (argument == "-v" || argument == "--version") {
            version = true;
            continue;
        }
        std::string_view name(argument);
        // One or two leading dashes are stripped, so "--style=x" and "-style=x" both look up
        // "style", while "---style" leaves "-style" and is unknown.
        name.remove_prefix(argument.compare(0, 2, "--") == 0 ? 2 : 1);
        const std::size_t equals = name.find('=');
        const std::string_view bare = name.substr(0, equals);
        const QtOption* option = FindQtOption(bare);
        if (option == nullptr) {
            return Failed("unknown option '" + argument + "'");
        }
        if (!option->takesValue) {
            if (equals != std::string_view::npos) {
                return Failed("option '-" + std::string(bare) + "' takes no value");
            }
            continue;
        }
        // Without "=", the next argument is consumed as the value even when it starts with "-", so
        // "-platform -v" sets no version flag.
        if (equals == std::string_view::npos) {
            if (i + 1 >= arguments.size()) {
                return Failed("option '-" + std::string(bare) + "' needs a value");
            }
            ++i;
        }
    }
    // Help is checked first, so "-v -h" gives Help; an error returned earlier takes precedence
    // over both.
    if (help) {
        result.action = CCommandLine::Action::Help;
    } else if (version) {
        result.action = CCommandLine::Action::Version;
    }
    return result;
}

std::string CommandLineHelp() {
    return "Usage: kestrel [OPTION]... [PORT]...\n"
           "Serial port monitor: opens each port in a window of its own, records what it\n"
           "receives and its line events, and sends bytes typed as hex pairs or text.\n"
           "\n"
           "Each PORT opens its window at start-up, as its button in the ports bar does:\n"
           "a name from the bar (ttyUSB0, vnull0) or a device path (/dev/ttyUSB0).\n"
           "\n"
           "Options:\n"
           "  -h, --help           show this help and exit\n"
           "  -v, --version        show the version and exit\n"
           "  --                   treat every later argument as a port\n"
           "Qt's display options are accepted too, e.g. -platform NAME, -display DISPLAY,\n"
           "-style STYLE, -reverse.\n"
           "\n"
           "Profile: ~/.config/Vel-Mora/kestrel.ini (extra ports under [SerialComm]).\n"
           "Debugging output: QT_LOGGING_RULES=\"kestrel=true\"; every serial call:\n"
           "KESTREL_TRACE_SERIAL=1 (both on the standard error).\n"
           "More in kestrel(1).\n";
}

std::string CommandLineVersion() {
    return "kestrel " KESTREL_VERSION "\n";
}

std::string ResolvePortArgument(const std::string& argument,
                                const std::vector<std::string>& listedNames) {
    // An exact match returns the argument itself; otherwise the first listed name whose
    // DevicePathOf equals the argument is returned, e.g. "/dev/ttyUSB0" gives "ttyUSB0" when that
    // is its path.
    if (std::find(listedNames.begin(), listedNames.end(), argument) != listedNames.end()) {
        return argument;
    }
    for (const std::string& listed : listedNames) {
        // Virtual names are skipped, so a path never resolves to one of them.
        if (!kestrel::platform::IsVirtualPortName(listed) &&
            kestrel::platform::DevicePathOf(listed) == argument) {
            return listed;
        }
    }
    return argument;
}
