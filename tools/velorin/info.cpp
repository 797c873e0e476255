// velorin info: the chip's identity, status, settings and readings.

#include "common.hpp"

namespace velorin_tool {

int runInfo(const Options& o, Reporter& reporter) {
    auto s = openSession(o, reporter);
    checkInterrupted();
    std::optional<OpMode> mode;
    // Each group of reads has its own try, so one failed read costs only its own entries: here the
    // mode becomes null in JSON or "unreadable" in text, and the rest is still reported.
    try {
        mode = s->imu->getMode();
    } catch (const velorin::IMUError&) {
    }
    std::optional<velorin::CalibrationStatus> calibration;
    try {
        calibration = s->imu->getCalibrationStatus();
    } catch (const velorin::IMUError&) {
    }
    std::optional<velorin::ChipIdentity> identity;
    std::optional<velorin::SystemStatus> status;
    std::optional<velorin::SelfTestResult> post;
    // The three share one try and fill in order: if the system status fails, identity is kept
    // while status and post stay empty.
    try {
        identity = s->imu->getIdentity();
        status = s->imu->getSystemStatus();
        post = s->imu->getSelfTestResult();
    } catch (const velorin::IMUError&) {
    }
    std::optional<std::string> sensors_text, sensors_json;
    // The texts are built only after all four reads succeed, so settings are never shown in part.
    try {
        const auto a = s->imu->getAccelSettings();
        const auto g = s->imu->getGyroSettings();
        const auto m = s->imu->getMagSettings();
        const bool in_force = s->imu->sensorSettingsInForce();
        sensors_text = sensorSettingsText(a, g, m, in_force);
        sensors_json = sensorSettingsJson(a, g, m, in_force);
    } catch (const velorin::IMUError&) {
    }
    // No try is needed around this one: a failed read gives an empty result, tested below.
    const auto data = s->imu->getAllDataNoexcept();
    const auto diagnostics = s->imu->getDiagnostics();
    const std::string axes = o.axis ? format("placement P%d", *o.axis) : std::string("as powered up (P1)");
    // Checked again after the reads, before any output is produced.
    checkInterrupted();
    std::string out;
    if (o.format == Format::Json) {
        // 160 is 0xA0, the id in the text form. Both are literals, not values read here.
        out = "{\"bus\":" + jsonString(s->description) + ",\"chip_id\":160";
        out += ",\"mode\":" + (mode ? jsonString(modeName(*mode)) : std::string("null"));
        out += ",\"axes\":" + (o.axis ? jsonString(format("P%d", *o.axis)) : std::string("null"));
        out += ",\"calibration\":" + (calibration ? calibrationJson(*calibration) : std::string("null"));
        out += ",\"identity\":" + (identity ? identityJson(*identity) : std::string("null"));
        out += ",\"status\":" + (status ? statusJson(*status) : std::string("null"));
        out += ",\"power_on_self_test\":" + (post ? selfTestJson(*post) : std::string("null"));
        // A missing value becomes a bare null, so the key is present in each report.
        out += ",\"sensors\":" + sensors_json.value_or("null");
        if (data) {
            const auto e = velorin::toEulerDegrees(data->quat);
            // The Euler vector holds roll in x, pitch in y and heading in z; the arguments are
            // reordered to put heading first.
            out += format(",\"temperature\":%d,\"orientation_deg\":{\"heading\":%.2f,\"roll\":%.2f,\"pitch\":%.2f}",
                          data->temp, e.z, e.x, e.y);
        } else {
            out += ",\"temperature\":null,\"orientation_deg\":null";
        }
        out += ",\"diagnostics\":" + diagnosticsJson(diagnostics) + "}\n";
    } else {
        out += "  bus           " + s->description + "\n";
        out += "  chip          BNO055 (chip id 0xA0)\n";
        out += "  mode          " + (mode ? modeName(*mode) : std::string("unreadable")) + "\n";
        out += "  axes          " + axes + "\n";
        out += "  calibration   " + (calibration ? levelsText(*calibration) : std::string("unreadable")) + "\n";
        if (identity) {
            out += format("  parts         accelerometer 0x%02X, magnetometer 0x%02X, gyroscope 0x%02X\n",
                          identity->accel_id, identity->mag_id, identity->gyro_id);
            // High byte, then low byte, both in decimal: 0x0311 prints as 3.17, with the hex form
            // beside it.
            out += format("  firmware      %u.%u (0x%04X), bootloader 0x%02X\n", identity->software_revision >> 8,
                          identity->software_revision & 0xFF, identity->software_revision,
                          identity->bootloader_revision);
        }
        if (status) {
            out += format("  status        %u %s", status->status, velorin::SystemStatus::statusText(status->status));
            // The error code is added only for status 1; other states print without it.
            if (status->status == 1) {
                out += format(", error %u %s", status->error, velorin::SystemStatus::errorText(status->error));
            }
            out += std::string(status->clock_busy ? "; clock source busy" : "; clock source free") + "\n";
        }
        if (post) out += "  self-test     " + selfTestText(*post) + " (power-on)\n";
        if (sensors_text) out += "  sensors       " + *sensors_text + "\n";
        if (data) {
            const auto e = velorin::toEulerDegrees(data->quat);
            out += format("  temperature   %d °C\n", data->temp);
            out += format("  orientation   heading %.1f°  roll %.1f°  pitch %.1f°\n", e.z, e.x, e.y);
        } else {
            out += "  readings      unavailable\n";
        }
        out += "  diagnostics   " + diagnosticsText(diagnostics) + "\n";
    }
    // The report goes out in one call once complete, so an exception thrown earlier leaves no
    // half-written JSON.
    emitChecked(out);
    return 0;
}

}  // namespace velorin_tool
