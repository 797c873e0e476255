// velorin selftest: the chip's built-in self-test.

#include "command.hpp"
#include "common.hpp"
#include "options.hpp"
#include "output.hpp"
#include "session.hpp"

namespace velorin_tool {

// Opens the session with the default Attach bring-up, runs the test, then reads the system status
// so that it reflects the chip after the test. Both results go into one string, as JSON or text,
// which is emitted whole.
int runSelfTest(const Options& o, Reporter& reporter) {
    auto s = openSession(o, reporter);
    checkInterrupted();
    // Declared outside the try block because the output below needs both.
    velorin::SelfTestResult result;
    velorin::SystemStatus status;
    try {
        result = s->imu->runSelfTest();
        status = s->imu->getSystemStatus();
    } catch (const velorin::IMUError& e) {
        // A test that could not be run is a Failure, distinct from a test that ran and found a bad
        // part, which returns 1 after its report.
        throw Failure(std::string("the self-test could not be run: ") + e.what());
    }
    std::string out;
    if (o.format == Format::Json) {
        out = "{\"bus\":" + jsonString(s->description) + ",\"self_test\":" + selfTestJson(result) +
              ",\"status\":" + statusJson(status) + "}\n";
    } else {
        out = "  self-test     " + selfTestText(result) + "\n";
        out += format("  status        %u %s", status.status, velorin::SystemStatus::statusText(status.status));
        // The error code has a meaning only while the system status is 1 (system error), so it is
        // left out otherwise.
        if (status.status == 1) {
            out += format(", error %u %s", status.error, velorin::SystemStatus::errorText(status.error));
        }
        out += "\n  result        " + std::string(result.passed() ? "passed" : "FAILED") + "\n";
    }
    emitChecked(out);
    // The exit code follows the result in both formats, and the report is emitted first so that a
    // failed part is still shown.
    return result.passed() ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The command's help, options and row of the table

namespace {

std::string help() {
    return format("Usage: velorin selftest [BUS] [--format text|json] [--output FILE]\n\n"
                  "Brings the chip up, runs its built-in self-test (accelerometer, magnetometer,\n"
                  "gyroscope; the MCU's result is the power-on test's) and shows each part's\n"
                  "result and the system status. Exits 1 when a part failed.\n\n"
                  "  -f, --format F    text (default) or json\n"
                  "  -o, --output FILE write to FILE instead of standard output\n\n%s",
                  busHelp().c_str());
}

OptionList options() {
    return deviceOptions() + sharedOptions({"--format", "--output"});
}

}  // namespace

extern const Command SELFTEST_COMMAND{
    .name = "selftest",
    .summary = "run the chip's built-in self-test (exit 1 when a part fails)",
    .run = runSelfTest,
    .help = help,
    .options = options,
    .check = checkTextOrJson};

}  // namespace velorin_tool
