// velorin read: stream the readings.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "command.hpp"
#include "common.hpp"
#include "node.hpp"
#include "options.hpp"
#include "output.hpp"
#include "session.hpp"
#include "stream.hpp"

namespace velorin_tool {

namespace {

// The in-process virtual chip has no INT pin the interrupt reader could
// watch. read --sim --gpio runs as a board would instead: under velorin sim
// (this same command without --sim), with the chip's INT pin latched and
// driving the line, and the sensor moving and resting in turn so that motion
// interrupts have something to tell.
[[noreturn]] void readUnderVelorinSim(const Options& o) {
    // Does not come back: either execv replaces this process, and then no destructor or later line
    // of this one runs, or a Failure is thrown.
    std::error_code ec;
    // The link names the running binary however it was started, by PATH or by a relative name. The
    // error_code overload does not throw for a failed lookup, so the next line can report it as a
    // Failure.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) throw Failure("cannot find this program to run it under velorin sim: " + ec.message());
    // With the arguments read, --sim, --gpio and 17, the new command line is: self sim -- self
    // read --gpio 17.
    std::vector<std::string> args = {self, "sim", "--", self};
    for (const auto& a : o.arguments) {
        // Leaving --sim in would bring the inner run back to this function, again and again.
        if (a != "--sim") args.push_back(a);
    }
    // The last argument of setenv says whether to overwrite: the latched INT pin is forced, while
    // a VELORIN_SIM_MOVE_REST already in the environment is kept. execv passes the environment on
    // to the new program.
    setenv("VELORIN_SIM_INT", "latched", 1);
    setenv("VELORIN_SIM_MOVE_REST", "2,2", 0);
    if (!o.interrupt_option.empty()) {
        std::fprintf(stderr, "velorin: --sim with --gpio: the virtual chip's INT pin latches and drives the line, "
                             "as on a board (the sensor moves and rests in turn, VELORIN_SIM_MOVE_REST)\n");
    } else {
        std::fprintf(stderr, "velorin: --sim with --gpio: the virtual chip's INT pin drives the line, as on a "
                             "board; it rises only for the interrupt sources set up (--any-motion, --high-g, ...)\n");
    }
    // execv wants an array of char* that ends in a null pointer. The pointers lead into the
    // strings of args, so args must not change between here and the call.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Text still in stdio's buffers would be lost when the process image is replaced; a null
    // argument flushes every output stream.
    std::fflush(nullptr);
    execv(self.c_str(), argv.data());
    // Reached only when execv has failed.
    throw Failure("cannot run " + self + " under velorin sim: " + std::strerror(errno));
}

}  // namespace

// Chooses the reader in a fixed order: the node, then the restart under velorin sim, then the
// stream settings and the device. Wrong usage and failures leave as exceptions; a stream that was
// interrupted, or whose reader went away, still returns 0.
int runRead(const Options& o, Reporter& reporter) {
    if (o.outputs && (o.config || o.mqtt.given()))
        throw UsageError("--outputs chooses what the stream written to the output reads: not with --config or --mqtt");
    if (o.config || o.mqtt.given()) return runNode(o, reporter);
    // Comes after the node branch, so --gpio with --config or --mqtt is left to runNode, and
    // before any session is opened, since the process is about to be replaced.
    if (o.gpio && o.bus == BusKind::Sim) readUnderVelorinSim(o);
    StreamSettings st;
    st.rate = o.rate;
    st.count = o.count;
    st.duration = o.duration;
    if (o.outputs) {
        if (o.raw || o.gpio) throw UsageError("--outputs chooses what the sample stream reads; --raw and --gpio read the raw sensors");
        st.outputs = *o.outputs;
    }
    st.format = resolveFormat(o.format);
    st.gpio = o.gpio;
    st.realtime_priority = o.realtime_priority;
    st.gpio_chip = o.gpio_chip;
    if (o.gpio && !o.gpio_name.empty()) {
        const auto line = findGpioLine(o.gpio_name);
        if (!line) {
            throw Failure("no GPIO line named '" + shown(o.gpio_name) +
                          "' on the GPIO character devices (/dev/gpiochip*; gpioinfo lists the names)");
        }
        st.gpio_chip = line->chip;
        st.gpio = static_cast<int>(line->offset);
    } else if (o.gpio && o.gpio_chip.empty() && !o.gpio_sysfs && haveGpioCharacterDevice()) {
        st.gpio_chip = "gpiochip0";  // the kernel's interface; sysfs GPIO is deprecated
        // Records that the chip was assumed here and not named by the user.
        st.gpio_defaulted = true;
    }
    // Opened only once the settings are complete, so a bad combination or an unknown line name
    // fails without a session. The interrupt sources are then set up before the reader starts to
    // wait for them.
    auto s = openSession(o, reporter);
    configureInterrupts(*s, o);
    // --gpio takes the raw reader even without --raw. Only streamAll is meant to use the outputs
    // and the real-time priority, which is why both are refused with --raw and --gpio.
    const StreamEnd end = o.raw || o.gpio ? streamRaw(*s, st) : streamAll(*s, st);
    // A reader that has gone is a normal end, as with head, and checkOutput lets it pass; a full
    // disk throws here and so does not end in a return of 0.
    if (end == StreamEnd::OutputClosed) checkOutput();
    // For the table only: in CSV or JSON a program would take the extra line for a row.
    if (end == StreamEnd::Interrupted && st.format == Format::Table) emit("  stopped\n");
    return 0;
}

// ---------------------------------------------------------------------------
// The command's help, options and row of the table

namespace {

// The text is a format string whose last two %s take the shared sections, so a literal percent
// sign in it must be doubled. c_str() is needed because a std::string cannot go through the
// variable arguments. Ranges and defaults quoted here repeat what the parsers enforce and have to
// change with them.
std::string help() {
    return format("Usage: velorin read [BUS] [--rate HZ] [--count N | --duration S] [--format F] [--output FILE]\n"
                  "                    [--outputs LIST] [--raw] [--gpio LINE [INTERRUPT...]]\n"
                  "                    [--realtime-priority N] [SETTING...]\n\n"
                  "Streams the chip's output samples until --count rows, --duration seconds or\n"
                  "Ctrl-C. Each sample comes once, with its sequence number (a gap: samples\n"
                  "missed), the time the chip produced it and its calibration levels; frames\n"
                  "corrupted on the wire are caught. On a terminal the view updates in place;\n"
                  "otherwise each row is one line of CSV (with a header) or JSON. The stream's\n"
                  "counters close the run on standard error. --raw and --gpio use the polling\n"
                  "and interrupt-driven readers instead.\n\n"
                  "  --rate HZ         rows per second, 0.01 to 1000 (default 10): every n-th\n"
                  "                    sample of the chip's output rate (100 Hz in NDOF; in the\n"
                  "                    non-fusion modes the rate its sensor settings give)\n"
                  "  -n, --count N     stop after N readings\n"
                  "  --duration S      stop after S seconds\n"
                  "  --realtime-priority N\n"
                  "                    the stream reads the chip on a thread of real-time\n"
                  "                    (SCHED_FIFO) priority N, 1..99: fewer samples missed on a\n"
                  "                    busy machine (not with --raw or --gpio). Needs CAP_SYS_NICE\n"
                  "                    or an RLIMIT_RTPRIO allowance; refused, a warning and the\n"
                  "                    normal priority\n"
                  "  -f, --format F    auto (table on a terminal, else csv), table, csv, json\n"
                  "  -o, --output FILE write to FILE instead of standard output\n"
                  "  --outputs LIST    what the stream reads, comma-separated: accel, mag, gyro,\n"
                  "                    euler, quat, linear_accel, gravity, temp, calib, all (default);\n"
                  "                    fewer bytes per read, and only their columns (CSV) or keys\n"
                  "                    (JSON); quat alone keeps up checked on a 100 kHz bus\n"
                  "  --raw             only the raw sensors (accel, mag, gyro) from the 18-byte burst\n"
                  "  --gpio LINE       raw readings woken by the chip's interrupt line: a line name\n"
                  "                    (GPIO17, as gpioinfo lists them), CHIP:LINE (gpiochip0:17), a\n"
                  "                    number (line N of gpiochip0 where the kernel has the GPIO\n"
                  "                    character device, else sysfs GPIO N) or sysfs:N (sysfs GPIO N)\n"
                  "                    With --sim the virtual chip's INT pin drives it, as on a board\n\n"
                  "Sensor node (README: Sensor node):\n"
                  "  --config FILE     settings from FILE (NAME = VALUE, NAME an option without\n"
                  "                    --), the command line's after them; runs as a service:\n"
                  "                    a chip that stops answering is looked for again and set\n"
                  "                    up again; SIGHUP re-reads FILE, SIGTERM ends cleanly\n"
                  "  --mqtt URL        publish every sample to the broker mqtts://HOST[:PORT]\n"
                  "                    (TLS) or mqtt://HOST[:PORT]; rows on the output only\n"
                  "                    with --format or --output\n"
                  "  --mqtt-topic T    the device's topic (default velorin/HOST/BUS-ADDR):\n"
                  "                    T/samples, and T/status retained (online/offline)\n"
                  "  --mqtt-user NAME, --mqtt-password-file FILE (or VELORIN_MQTT_PASSWORD)\n"
                  "  --mqtt-ca FILE, --mqtt-cert FILE, --mqtt-key FILE   TLS files\n"
                  "  --mqtt-qos 0|1 (default 1), --mqtt-batch N samples a message (default 1),\n"
                  "  --mqtt-buffer N   samples kept while the broker is away (default 10000),\n"
                  "  --mqtt-version 3.1.1|5 (default 3.1.1)\n\n"
                  "Interrupts (with --gpio; each set up, enabled and routed to INT: a reading\n"
                  "each time one fires). Thresholds convert for the range in force; a value\n"
                  "the chip cannot hold fails with its range:\n"
                  "  --any-motion M/S2 accelerometer slope above M/S2, 2 points in a row: the\n"
                  "                    sensor starts moving\n"
                  "  --no-motion M/S2[,S]\n"
                  "                    slope at or below M/S2 on every axis for S seconds\n"
                  "                    (default 5; 1..336): the sensor has come to rest\n"
                  "  --slow-motion M/S2\n"
                  "                    slope above M/S2 (the same detector as --no-motion)\n"
                  "  --high-g M/S2[,S] acceleration above M/S2 on an axis for S seconds\n"
                  "                    (default 0.032; 0.002..0.512): a shock or a shake\n"
                  "  --gyro-any-motion DPS\n"
                  "                    angular rate slope above DPS, 4 samples: turning starts\n"
                  "  --gyro-high-rate DPS[,S]\n"
                  "                    angular rate above DPS on an axis for S seconds\n"
                  "                    (default 0.0625; 0.0025..0.64)\n\n"
                  "Units: accel, linear accel, gravity m/s²; mag µT; gyro rad/s; euler rad\n"
                  "(roll, pitch, heading) and also degrees; quaternion w x y z; temp °C;\n"
                  "seq = the chip's sample number; t = seconds since the stream started;\n"
                  "monotonic = CLOCK_MONOTONIC and wall = seconds since the epoch, both when the\n"
                  "chip produced the sample; calib_* = calibration levels 0..3.\n\n%s\n%s",
                  sensorSettingsHelp().c_str(), busHelp().c_str());
}

// Holds rules that the parser of a single option cannot judge. The combinations with --outputs are
// refused in runRead instead.
void check(const Options& o) {
    // --format is shared between commands, so a format the readings have no form for is turned
    // away here.
    if (o.format == Format::Text) throw UsageError("read formats: auto, table, csv, json");
    // Tests rate_given and not the rate, which has a default of 10 and so cannot tell whether the
    // user asked for it.
    if (o.gpio && o.rate_given) {
        throw UsageError("--rate does not apply with --gpio: the interrupt line paces the readings");
    }
    // interrupt_option holds the option's name, so the message names the one in use: "--high-g
    // needs --gpio".
    if (!o.interrupt_option.empty() && !o.gpio) throw UsageError(o.interrupt_option + " needs --gpio");
    // Valid priorities start at 1, which leaves 0 to mean that none was asked for.
    if (o.realtime_priority > 0 && (o.raw || o.gpio)) {
        throw UsageError("--realtime-priority applies to the sample stream: not with --raw or --gpio");
    }
}

// Each apply only records its value in Options, or throws UsageError for a bad one, so options can
// come in any order; what depends on several of them waits for check and runRead.
OptionList options() {
    static const std::vector<OptionDef> own = {
        {.name = "--count", .alias = "-n", .takes_value = true,
         .apply = [](Options& o, const std::string& v) {
             // Starts at 1, so a count of 0 is an error and not a way to ask for an endless
             // stream.
             o.count = parseInteger("--count", v, 1, LONG_MAX, "a whole number of readings, at least 1");
         }},
        {.name = "--duration", .takes_value = true,
         .apply = [](Options& o, const std::string& v) {
             // The upper limit of 1e7 seconds is about 116 days.
             o.duration = parseNumber("--duration", v, 0.0, 1e7, "a number of seconds above 0");
         }},
        {.name = "--raw",
         .apply = [](Options& o, const std::string&) { o.raw = true; }},
        {.name = "--outputs", .takes_value = true,
         .apply = [](Options& o, const std::string& v) {
             const auto outputs = velorin::StreamOutputs::fromNames(v);
             constexpr std::uint32_t kSlow = velorin::StreamOutputs::kTemperature | velorin::StreamOutputs::kCalibration;
             // !outputs comes first, so that an unreadable list is not dereferenced. Masking out
             // kSlow then shows whether anything besides temp and calib was named: "temp,calib"
             // leaves 0 and is refused, "quat,temp" passes.
             if (!outputs || (*outputs & ~kSlow) == 0)
                 throw UsageError(need("--outputs",
                                       "a comma-separated list of accel, mag, gyro, euler, quat, linear_accel, "
                                       "gravity, temp, calib or all, with one besides temp and calib",
                                       v));
             o.outputs = outputs;
         }},
        {.name = "--gpio", .takes_value = true,
         .apply = [](Options& o, const std::string& v) {
             // CHIP:LINE on the GPIO character device, a line's name (GPIO17)
             // found there, sysfs:N for the sysfs numbering, or a bare
             // number: the character device's line where the kernel has one,
             // else the sysfs number.
             if (v.rfind("sysfs:", 0) == 0) {
                 // substr(6) drops "sysfs:". This form is tested before the general one because it
                 // has a colon too and would otherwise be read as a chip called "sysfs".
                 o.gpio = static_cast<int>(
                     parseInteger("--gpio", v.substr(6), 0, 100000, "sysfs:N with a sysfs GPIO number"));
                 // Keeps runRead from taking this number for a line of gpiochip0.
                 o.gpio_sysfs = true;
             } else if (const auto colon = v.rfind(':'); colon != std::string::npos) {
                 o.gpio_chip = v.substr(0, colon);
                 // ":17" has to be refused here, because runRead reads an empty chip name as no
                 // chip given and would treat the value as a bare 17.
                 if (o.gpio_chip.empty()) throw UsageError(need("--gpio", "CHIP:LINE such as gpiochip0:17", v));
                 o.gpio = static_cast<int>(
                     parseInteger("--gpio", v.substr(colon + 1), 0, 100000, "CHIP:LINE such as gpiochip0:17"));
             } else if (!v.empty() && std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); })) {
                 // The chip is not set, which leaves the choice between gpiochip0 and sysfs to
                 // runRead. The digit test takes each character as unsigned char because isdigit
                 // is undefined for other negative values.
                 o.gpio = static_cast<int>(parseInteger("--gpio", v, 0, 100000, "a GPIO line number"));
             } else {
                 // An empty value gets this far only because the branch above tests for it: all_of
                 // is true for an empty range.
                 if (v.empty()) throw UsageError("--gpio needs a line: GPIO17, gpiochip0:17 or 17");
                 // A placeholder that marks --gpio as given; runRead replaces it with the offset
                 // findGpioLine returns for the name.
                 o.gpio = 0;
                 o.gpio_name = v;
             }
         }},
    };
    // Shared options are picked by name, so one that this command should also take has to be added
    // to this list.
    return deviceOptions()
        + sharedOptions({"--reset", "--calibration", "--no-calibration", "--rate", "--realtime-priority", "--format",
                         "--output"})
        + optionsOf(own) + interruptOptions() + sensorSettingOptions() + nodeOptions();
}

}  // namespace

// extern is needed because a const object at namespace scope otherwise has internal linkage, and
// code outside this file could not refer to the command.
extern const Command READ_COMMAND{
    .name = "read",
    .summary = "stream readings (live view, CSV or JSON lines)",
    .run = runRead,
    .help = help,
    .options = options,
    .check = check};

}  // namespace velorin_tool
