// velorin info: the chip's identity, status, settings and readings.

#include "command.hpp"
#include "common.hpp"
#include "device_access.hpp"
#include "options.hpp"
#include "output.hpp"
#include "session.hpp"

namespace velorin_tool {

namespace {

// The placement P0..P7 the chip's axis registers hold, as the device knows
// them (read by the attach, or written since); none for another pair.
std::optional<int> placementOf(velorin::AxisMapConfig config, velorin::AxisMapSign sign) {
    using velorin::AxisMapConfig;
    using velorin::AxisMapSign;
    // The index of a row is the placement number that is returned, so the rows must stay in the
    // order P0 to P7, and the loop's bound of 8 must match their count.
    static constexpr std::pair<AxisMapConfig, AxisMapSign> placements[] = {
        {AxisMapConfig::P0, AxisMapSign::P0}, {AxisMapConfig::P1, AxisMapSign::P1}, {AxisMapConfig::P2, AxisMapSign::P2},
        {AxisMapConfig::P3, AxisMapSign::P3}, {AxisMapConfig::P4, AxisMapSign::P4}, {AxisMapConfig::P5, AxisMapSign::P5},
        {AxisMapConfig::P6, AxisMapSign::P6}, {AxisMapConfig::P7, AxisMapSign::P7}};
    for (int i = 0; i < 8; ++i) {
        // Both registers must match the same row. A config value found in the table together with
        // a sign that no row pairs with it gives nullopt, and the caller then shows the raw
        // values.
        if (placements[i].first == config && placements[i].second == sign) return i;
    }
    return std::nullopt;
}

}  // namespace

// All reads come first, each group in its own try block, and the output is then built as one
// string and written in one call. A read that throws IMUError costs only its own part of the
// report, and the command still returns 0. Other exceptions, such as a Failure, pass through to
// main.
int runInfo(const Options& o, Reporter& reporter) {
    auto s = openSession(o, reporter);
    // Throws Failure if a stop signal came during the bring-up, before more time is spent on
    // reads.
    checkInterrupted();
    std::optional<OpMode> mode;
    // The empty catch is deliberate: an unset mode is printed as "unreadable" in text and as null
    // in JSON.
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
    // Each value is stored as soon as it is read, so a failure part way keeps the earlier ones. If
    // getSystemStatus() throws, identity is set while status and post stay empty.
    try {
        identity = s->imu->getIdentity();
        status = s->imu->getSystemStatus();
        post = s->imu->getSelfTestResult();
    } catch (const velorin::IMUError&) {
    }
    // The text and JSON forms are built only after all four reads have succeeded, so a failed read
    // leaves both unset and neither format shows a partial set of settings.
    std::optional<std::string> sensors_text, sensors_json;
    try {
        const auto a = s->imu->getAccelSettings();
        const auto g = s->imu->getGyroSettings();
        const auto m = s->imu->getMagSettings();
        const bool in_force = s->imu->sensorSettingsInForce();
        sensors_text = sensorSettingsText(a, g, m, in_force);
        sensors_json = sensorSettingsJson(a, g, m, in_force);
    } catch (const velorin::IMUError&) {
    }
    // No try block is needed here: the result is tested below, and an empty one gives
    // "unavailable" or null readings.
    const auto data = s->imu->getAllDataNoexcept();
    const auto diagnostics = s->imu->getDiagnostics();
    const auto [axis_config, axis_sign] = device::axisMap(*s->imu);
    const std::optional<int> placement = placementOf(axis_config, axis_sign);
    // Used by the text form only. Placement 1 gives "placement P1 (as powered up)"; a pair outside
    // the table gives the two register values in hex.
    const std::string axes =
        placement ? format("placement P%d", *placement) + (*placement == 1 ? " (as powered up)" : "")
                  : format("AXIS_MAP_CONFIG 0x%02X, AXIS_MAP_SIGN 0x%02X (none of P0..P7)",
                           static_cast<unsigned>(axis_config), static_cast<unsigned>(axis_sign));
    // Last check before anything is written, so a stop noticed here leaves no partial report.
    checkInterrupted();
    std::string out;
    if (o.format == Format::Json) {
        // 160 is the decimal form of the 0xA0 in the text output. Every key below is written even
        // when its value could not be read, with null in its place, so the set of top-level keys
        // stays the same.
        out = "{\"bus\":" + jsonString(s->description) + ",\"chip_id\":160";
        out += ",\"mode\":" + (mode ? jsonString(modeName(*mode)) : std::string("null"));
        out += ",\"axes\":" + (placement ? jsonString(format("P%d", *placement)) : std::string("null"));
        out += format(",\"axis_map\":{\"config\":%u,\"sign\":%u}", static_cast<unsigned>(axis_config),
                      static_cast<unsigned>(axis_sign));
        out += ",\"calibration\":" + (calibration ? calibrationJson(*calibration) : std::string("null"));
        out += ",\"identity\":" + (identity ? identityJson(*identity) : std::string("null"));
        out += ",\"status\":" + (status ? statusJson(*status) : std::string("null"));
        out += ",\"power_on_self_test\":" + (post ? selfTestJson(*post) : std::string("null"));
        out += ",\"sensors\":" + sensors_json.value_or("null");
        if (data) {
            // The angles are stored by axis: z is the heading, x the roll and y the pitch.
            const auto e = velorin::toEulerDegrees(data->quat);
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
        // Unlike mode and calibration, which print "unreadable", these optional lines are left out
        // when their value is missing.
        if (identity) {
            out += format("  parts         accelerometer 0x%02X, magnetometer 0x%02X, gyroscope 0x%02X\n",
                          identity->accel_id, identity->mag_id, identity->gyro_id);
            // The high byte is the major and the low byte the minor number, both in decimal:
            // 0x0311 prints as "3.17 (0x0311)".
            out += format("  firmware      %u.%u (0x%04X), bootloader 0x%02X\n", identity->software_revision >> 8,
                          identity->software_revision & 0xFF, identity->software_revision,
                          identity->bootloader_revision);
        }
        if (status) {
            out += format("  status        %u %s", status->status, velorin::SystemStatus::statusText(status->status));
            // The error code has a meaning only while the system status is 1, system error, so it
            // is shown only then.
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
    emitChecked(out);
    return 0;
}

// ---------------------------------------------------------------------------
// The command's help, options and row of the table

namespace {

// The text is itself a format string whose two %s take the shared help sections, so a literal
// percent sign added here must be doubled. The temporaries behind c_str() live until format() has
// returned.
std::string help() {
    return format("Usage: velorin info [BUS] [--mode NAME] [--axis Pn] [--format text|json] [--output FILE]\n"
                  "                    [SETTING...]\n\n"
                  "Brings the chip up and shows its identity (parts, firmware and bootloader\n"
                  "revisions), system status and error, clock status, power-on self-test,\n"
                  "mode, axis placement, calibration levels, temperature, orientation and\n"
                  "bus diagnostics. The sensor settings given are set first.\n\n"
                  "  -f, --format F    text (default) or json\n"
                  "  -o, --output FILE write to FILE instead of standard output\n\n%s\n%s",
                  sensorSettingsHelp().c_str(), busHelp().c_str());
}

// The names accepted by the command. The usage text in help() is written separately, so a change
// to one needs the same change in the other.
OptionList options() {
    return deviceOptions() + sharedOptions({"--reset", "--calibration", "--no-calibration", "--format", "--output"})
        + sensorSettingOptions();
}

}  // namespace

// A const object at namespace scope has internal linkage by default; extern makes this one visible
// to other source files, such as the one holding the table of commands.
extern const Command INFO_COMMAND{
    .name = "info",
    .summary = "bring the chip up and show identity, mode, calibration, diagnostics",
    .run = runInfo,
    .help = help,
    .options = options,
    .check = checkTextOrJson};

}  // namespace velorin_tool
