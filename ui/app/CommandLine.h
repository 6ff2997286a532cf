#pragma once
// The program's command line, read before any Qt object exists, so that --help, --version and a
// mistyped option are answered without a display.
//
// Owns nothing. Threads: any (pure functions). Failures: an unknown option or an option without
// its value gives Action::Error with a one-line reason; nothing is printed here.
//
// Qt's own start-up options (-platform, -display, -style, ...) are recognised and left for the
// QApplication, which removes them from the arguments it keeps.

#include <string>
#include <vector>

struct CCommandLine {
    enum class Action { Run, Help, Version, Error };

    Action action = Action::Run;
    // The ports to open at start-up, in the order given.
    std::vector<std::string> ports;
    // For Action::Error: what is wrong, e.g. "unknown option '--bogus'".
    std::string error;
};

// Reads the arguments after the program name. --help wins over --version; the first error ends
// the reading. "--" ends the options: every later argument is a port, even one starting with "-".
CCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// What --help prints, and what --version prints (each ending in a newline).
std::string CommandLineHelp();
std::string CommandLineVersion();

// Exit status for a command line that could not be read.
constexpr int kCommandLineErrorStatus = 2;

// Of the ports bar's names, the one a start-up argument means: the name itself, or the listed
// name whose device node it is ("/dev/ttyUSB0" for "ttyUSB0"). A name the bar does not list is
// returned unchanged, as a profile's extra name would be.
std::string ResolvePortArgument(const std::string& argument,
                                const std::vector<std::string>& listedNames);
