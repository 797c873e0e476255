// velorin sim: run a program with the moving virtual sensor on its I2C bus.

#include <link.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "command.hpp"
#include "common.hpp"
#include "options.hpp"

#ifdef VELORIN_HAVE_SIM
#include "sim/shared/client.hpp"
#include "sim/shared/server.hpp"
#endif

namespace velorin_tool {

#ifdef VELORIN_HAVE_SIM
namespace {

// Runs a command against a simulated chip: runSim prepares the environment, listens on a private
// socket and forks, then serves the chip from the parent while the child runs the command with the
// preload library that findPreload located. With --power-cycle or --unplug nothing is launched;
// powerCycleSharedChip instead asks the server of an enclosing run, found through the socket
// variable which that run has set. g_sim_child connects the signal handler to runSim, and
// passStatus hands the child's fate on to the caller.
std::string executableDir() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

/// The directory of the libvelorin_sim.so this process has loaded: the
/// preload library is installed (and built) next to it, wherever that is.
std::optional<std::string> loadedSimLibraryDir() {
    std::optional<std::string> dir;
    // dl_iterate_phdr goes through the loaded objects until the callback returns nonzero, so 0
    // means go on and 1 stops at the first match. The callback is a plain function pointer and
    // cannot capture, hence dir travels through the void pointer.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            const std::string_view path = info->dlpi_name != nullptr ? info->dlpi_name : "";
            constexpr std::string_view lib = "/libvelorin_sim.so";
            // The slash belongs to the suffix, so only a whole file name matches:
            // /opt/v/libvelorin_sim.so gives /opt/v. The length test comes first, because the
            // subtraction would wrap around for a shorter path such as an empty name.
            if (path.size() < lib.size() || path.substr(path.size() - lib.size()) != lib) return 0;
            *static_cast<std::optional<std::string>*>(out) = std::string(path.substr(0, path.size() - lib.size()));
            return 1;
        },
        &dir);
    return dir;
}

std::optional<std::string> findPreload() {
    const char* name = "libvelorin_sim_preload.so";
    std::vector<std::string> candidates;
    if (const auto sim_dir = loadedSimLibraryDir()) candidates.push_back(*sim_dir + "/" + name);
    const std::string dir = executableDir();
    candidates.push_back(dir + "/" + name);
    candidates.push_back(dir + "/../sim/" + name);
    // The first readable candidate wins, so the copy beside the loaded simulator library goes
    // before those near the executable.
    for (const auto& c : candidates) {
        if (::access(c.c_str(), R_OK) == 0) return c;
    }
    return std::nullopt;
}

// Written by runSim and read by the handler, hence volatile sig_atomic_t; 0 means there is no
// child to signal.
volatile sig_atomic_t g_sim_child = 0;

extern "C" void forwardToSimChild(int sig) {
    // Without the test, kill with pid 0 would signal this whole process group.
    if (g_sim_child > 0) kill(static_cast<pid_t>(g_sim_child), sig);
}

int powerCycleSharedChip(const Options& o) {
    const char* socket = std::getenv(velorin::sim::SHARED_SOCKET_ENV);
    if (socket == nullptr || *socket == '\0') {
        throw Failure(std::string(o.power_cycle ? "--power-cycle" : "--unplug") +
                      " acts on the chip of a running velorin sim; use it inside velorin sim -- COMMAND");
    }
    int err = 0;
    // Seconds become whole milliseconds by rounding, so --unplug 0.25 asks for 250 ms.
    const bool done = o.unplug ? velorin::sim::sharedUnplug(socket, o.i2c_path,
                                                            std::chrono::milliseconds(std::llround(*o.unplug * 1000)), err)
                               : velorin::sim::sharedPowerCycle(socket, o.i2c_path, err);
    if (!done) {
        throw Failure(err == ENOENT ? "no virtual chip on " + o.i2c_path + " in this velorin sim"
                                    : "the virtual chip's server does not answer: " + std::string(std::strerror(err)));
    }
    return 0;
}

/// A private directory for the server's socket, short enough for a socket path.
std::string makeSimDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    // A Unix socket path on Linux has room for 108 bytes. A base of 60, plus 19 for the pattern
    // and 10 for /chip.sock, makes 89; a longer TMPDIR gives way to /tmp.
    if (base.size() > 60) base = "/tmp";
    std::string pattern = base + "/velorin-sim-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        throw Failure("cannot make a temporary directory: " + std::string(std::strerror(errno)));
    }
    return buf.data();
}

/// The child's exit status; a child killed by a signal ends this process
/// by the same signal.
int passStatus(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        // The child may have dumped core already; the limit of 0 keeps this process from writing a
        // second one for the same signal.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        // runSim left SIGINT and SIGQUIT ignored and SIGTERM and SIGHUP handled, so the default
        // action must be back, and the signal unblocked, before raise can end the process.
        signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
        // Reached only if raise did not end the process; the status then follows the shells' rule,
        // for example 143 for SIGTERM (15).
        _exit(128 + sig);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_FAILED;
}

}  // namespace
#endif

int runSim(const Options& o) {
#ifndef VELORIN_HAVE_SIM
    (void)o;
    throw Failure("this build has no virtual chip (configure with VELORIN_BUILD_SIM=ON for velorin sim)");
#else
    if (o.power_cycle || o.unplug) return powerCycleSharedChip(o);
    const auto preload = findPreload();
    if (!preload) {
        throw Failure("the virtual chip's preload library (libvelorin_sim_preload.so) was not found next to "
                      "this program; build with VELORIN_BUILD_SIM=ON");
    }
    std::string value = *preload;
    // Libraries the user already preloads stay in the list, after this one.
    if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0') value += std::string(":") + old;
    const std::string dir = makeSimDirectory();
    const std::string socket = dir + "/chip.sock";
    setenv("LD_PRELOAD", value.c_str(), 1);
    setenv("VELORIN_SIM_I2C", o.i2c_path.c_str(), 1);
    setenv("VELORIN_SIM_MOTION", "1", 1);
    setenv("VELORIN_SIM_GPIO", "1", 1);
    // The last argument 0 keeps a boot time the user has set, where the other calls here
    // overwrite.
    setenv("VELORIN_SIM_BOOT_MS", std::to_string(SIM_BOOT_MS).c_str(), 0);
    setenv(velorin::sim::SHARED_SOCKET_ENV, socket.c_str(), 1);

    // One chip for every process COMMAND starts: this process serves it, the
    // child runs COMMAND. The socket listens before the fork, so the child's
    // first open is answered as soon as the server runs.
    velorin::sim::SharedChipServer server(socket);
    server.configure(velorin::sim::SharedChipSettings::fromEnvironment());
    if (!server.listen()) {
        // Saved at once, because rmdir may change errno.
        const int err = errno;
        rmdir(dir.c_str());
        throw Failure("cannot serve the virtual chip on " + socket + ": " + std::strerror(err));
    }
    // The pointers borrow the strings in o.exec_args, and execvp needs the closing null. check
    // refuses an empty command, so args[0] is a real name.
    std::vector<char*> args;
    for (const auto& a : o.exec_args) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Writes out what stdio still holds, so that it appears ahead of the command's own output.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        const int err = errno;
        server.stop();
        rmdir(dir.c_str());
        throw Failure(std::string("cannot start the command: ") + std::strerror(err));
    }
    if (child == 0) {
        // The tool ignores SIGPIPE for itself; the program it runs gets the
        // default, as it would have on a board.
        signal(SIGPIPE, SIG_DFL);
        execvp(args[0], args.data());
        const int err = errno;
        std::fprintf(stderr, "velorin: error: cannot run %s: %s\n", o.exec_args[0].c_str(), std::strerror(err));
        // As shells and env do: 127 when there is no such program, 126 when
        // it cannot be run.
        _exit(err == ENOENT || err == ENOTDIR ? 127 : 126);
    }
    // Ctrl-C reaches the whole foreground group, the command included: the
    // server keeps serving until the command ends. A signal sent to this
    // process alone goes on to the command.
    g_sim_child = child;
    // Set only after the fork: an ignored signal stays ignored across exec, so doing this earlier
    // would make the command deaf to Ctrl-C as well.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = forwardToSimChild;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    server.start();
    int status = 0;
    // The handler is installed without SA_RESTART, so a forwarded SIGTERM makes waitpid fail with
    // EINTR; the loop then goes back to waiting.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The child has been reaped and its pid may be reused, so the handler must no longer signal
    // it.
    g_sim_child = 0;
    server.stop();
    // rmdir takes only empty directories, so the mark inside has to go before dir.
    rmdir((dir + "/" + velorin::sim::SHARED_ANNOUNCED_MARK).c_str());
    rmdir(dir.c_str());
    return passStatus(status);
#endif
}

// ---------------------------------------------------------------------------
// The command's help, options and row of the table

namespace {

std::string help() {
    return format("Usage: velorin sim [--i2c PATH] -- COMMAND [ARGS...]\n"
                  "       velorin sim [--i2c PATH] --power-cycle | --unplug SECONDS\n\n"
                  "Runs COMMAND with the moving virtual sensor answering at 0x28 on the I2C\n"
                  "bus node PATH (default /dev/i2c-1) and a virtual sysfs GPIO tree, through\n"
                  "a preloaded library: a program written for a board runs unchanged.\n"
                  "Every process COMMAND starts sees the same chip, as on a board: its mode,\n"
                  "settings and offsets stay from one process to the next, and processes at\n"
                  "the same time share its bus. The chip lives until COMMAND ends; the exit\n"
                  "status is COMMAND's (127: not found, 126: cannot be run).\n\n"
                  "  --power-cycle   inside COMMAND: cut and restore the chip's power (its\n"
                  "                  settings and offsets are lost, then it boots)\n"
                  "  --unplug S      inside COMMAND: the chip answers nothing for S seconds\n\n"
                  "Environment passed on: VELORIN_SIM_BOOT_MS (boot time after a reset,\n"
                  "default %d), VELORIN_SIM_CALIB_SECONDS (time to full calibration, default 4).\n\n"
                  "Example: velorin sim -- sh -c 'velorin info && python3 my_script.py'\n",
                  SIM_BOOT_MS);
}

// Refuses what runSim would otherwise settle silently: given a flag and a command it would drop
// the command, and given both flags it would only unplug.
void check(const Options& o) {
    if ((o.power_cycle || o.unplug) && !o.exec_args.empty()) {
        throw UsageError(std::string(o.power_cycle ? "--power-cycle" : "--unplug") +
                         " runs no command: it acts on the chip of the running velorin sim");
    }
    if (o.power_cycle && o.unplug) throw UsageError("choose one: --power-cycle or --unplug");
    if (o.exec_args.empty() && !o.help && !o.power_cycle && !o.unplug) {
        throw UsageError("sim needs a command to run, e.g. velorin sim -- python3 examples/read_orientation.py");
    }
}

int run(const Options& o, Reporter&) { return runSim(o); }

OptionList options() {
    static const std::vector<OptionDef> own = {
        {.name = "--power-cycle",
         .apply = [](Options& o, const std::string&) { o.power_cycle = true; }},
        {.name = "--unplug", .takes_value = true,
         .apply = [](Options& o, const std::string& v) {
             o.unplug = parseNumber("--unplug", v, 0.0, 3600.0, "a number of seconds above 0, up to 3600");
         }},
    };
    return sharedOptions({"--i2c"}) + optionsOf(own);
}

}  // namespace

// A const at namespace scope is private to its file by default; extern lets other files refer to
// this one.
extern const Command SIM_COMMAND{
    .name = "sim",
    .summary = "run a program with the moving virtual sensor on its I2C bus",
    .run = run,
    .help = help,
    .options = options,
    .late_check = check};

}  // namespace velorin_tool
