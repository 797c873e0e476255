// velorin: bring a BNO055 up, watch its orientation live, calibrate it once
// and keep that calibration; on a board or on the moving virtual sensor.
//
// Exit codes: 0 success, 1 runtime failure, 2 usage error.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "command.hpp"
#include "common.hpp"
#include "options.hpp"

namespace velorin_tool {

std::atomic<bool> g_stop{false};

void checkInterrupted() {
    if (g_stop) throw Failure("interrupted");
}

std::atomic<bool> g_reload{false};

namespace {

extern "C" void onSignal(int) {
    // A second Ctrl-C ends at once, even inside a bring-up that cannot be cut short.
    if (g_stop.exchange(true)) _exit(EXIT_FAILED);
}

void installSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace

// --output FILE: the command's output goes to FILE, with the same checks as
// standard output.
void redirectOutput(const std::string& path) {
    std::fflush(stdout);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) throw Failure("cannot open the output " + path + ": " + std::strerror(errno));
    const bool ok = ::dup2(fd, STDOUT_FILENO) >= 0;
    const int err = errno;
    ::close(fd);
    if (!ok) throw Failure("cannot open the output " + path + ": " + std::strerror(err));
}

namespace {

int run(const Options& o) {
    if (o.output) redirectOutput(*o.output);
    Reporter reporter;
    reporter.verbose = o.verbose;
    return findCommand(o.command)->run(o, reporter);
}

}  // namespace

}  // namespace velorin_tool

using namespace velorin_tool;

int main(int argc, char** argv) {
    installSignalHandlers();
    Options options;
    try {
        options = parseArguments(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "velorin: error: %s\n", shown(e.what()).c_str());
        std::fprintf(stderr, "Try 'velorin %s--help'.\n", e.command.empty() ? "" : (e.command + " ").c_str());
        return EXIT_USAGE;
    }
    if (options.version) {
        std::printf("velorin %s\n", VELORIN_VERSION);
        return 0;
    }
    if (options.help || options.command == "help") {
        printHelp(stdout, options.command == "help" ? "" : options.command);
        return 0;
    }
    if (options.command.empty()) {
        printHelp(stderr, "");
        return EXIT_USAGE;
    }
    try {
        return run(options);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "velorin: error: %s\n", shown(e.what()).c_str());
        return EXIT_USAGE;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "velorin: error: %s\n", shown(e.what()).c_str());
        return EXIT_FAILED;
    }
}
