// velorin selftest: the chip's built-in self-test.

#include "common.hpp"

namespace velorin_tool {

int runSelfTest(const Options& o, Reporter& reporter) {
    auto s = openSession(o, reporter);
    checkInterrupted();
    velorin::SelfTestResult result;
    velorin::SystemStatus status;
    // Both chip reads share one try, so a status read that throws is also reported as a self-test
    // that could not be run, not as a failed one.
    try {
        result = s->imu->runSelfTest();
        status = s->imu->getSystemStatus();
    } catch (const velorin::IMUError& e) {
        throw Failure(std::string("the self-test could not be run: ") + e.what());
    }
    std::string out;
    if (o.format == Format::Json) {
        out = "{\"bus\":" + jsonString(s->description) + ",\"self_test\":" + selfTestJson(result) +
              ",\"status\":" + statusJson(status) + "}\n";
    } else {
        out = "  self-test     " + selfTestText(result) + "\n";
        out += format("  status        %u %s", status.status, velorin::SystemStatus::statusText(status.status));
        if (status.status == 1) {
            out += format(", error %u %s", status.error, velorin::SystemStatus::errorText(status.error));
        }
        out += "\n  result        " + std::string(result.passed() ? "passed" : "FAILED") + "\n";
    }
    emitChecked(out);
    // A chip that fails the test still gets its full report and exit status 1; a test that could
    // not run leaves through Failure before any report is written.
    return result.passed() ? 0 : 1;
}

}  // namespace velorin_tool
