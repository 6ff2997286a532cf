#pragma once
// Helper programs started by tests and benchmarks (socat, ser2net, the python com port server):
// whether one is installed, starting one with its input and output where the caller wants them,
// and ending it.
//
// Threads: any. Failures: Spawn returns the child's id even when the program cannot be run (the
// child then exits with status 127, and what waits for the program's work times out).

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kestrel::test {

// Whether a program of that name is on the PATH.
inline bool HaveProgram(const char* command) {
    return std::system((std::string("command -v ") + command + " >/dev/null 2>&1").c_str()) == 0;
}

// Starts argv[0] (looked up in the PATH) with standard input from stdinFd and standard output to
// stdoutFd where given (>= 0), and its messages, and its output where no descriptor is given, in
// the file `log`.
inline pid_t Spawn(const std::vector<std::string>& argv, int stdinFd, int stdoutFd,
                   const std::string& log) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (stdinFd >= 0) {
            dup2(stdinFd, 0);
        }
        if (stdoutFd >= 0) {
            dup2(stdoutFd, 1);
        } else if (logFd >= 0) {
            dup2(logFd, 1);
        }
        if (logFd >= 0) {
            dup2(logFd, 2);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Ends a started program with the signal and waits for it; pid is -1 afterwards.
inline void Stop(pid_t& pid, int signal = SIGTERM) {
    if (pid > 0) {
        kill(pid, signal);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

} // namespace kestrel::test
