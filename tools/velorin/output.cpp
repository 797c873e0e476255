// Output: whole writes to standard output, and the rows and objects commands print.

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "common.hpp"
#include "device_access.hpp"
#include "output.hpp"

namespace velorin_tool {

// Runs vsnprintf twice: the first pass, with no buffer, returns the length, and the second fills a
// string of that size, so the result has no fixed limit. A va_list cannot be used again after one
// pass, hence the copy. An empty result or a formatting error gives an empty string. The arguments
// must match the conversions, which is why callers cast counters to unsigned long long and pass
// strings as const char*.
std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    // The size counts the terminating NUL, which lands on the string's own terminator. For "%.3f,"
    // with 1.5, n is 6, the size passed is 7 and out holds "1.500,".
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

// Callers put user-supplied text through this before it goes into a message, as runRead does with
// a GPIO line name it cannot find.
std::string shown(std::string_view text) { return device::escapeControls(text); }

namespace {

// Whole writes to stdout; false once the reader of our output has gone.
int g_output_errno = 0;  // why the last failed write of the output failed

}  // namespace

bool isTerminal(std::FILE* f) { return isatty(fileno(f)) == 1; }

// Flushes after each write, so a row does not wait in the buffer and a failure shows on the row
// that met it. Callers have to look at the result or call checkOutput; nothing is thrown for a
// failed write.
bool emit(const std::string& text) {
    const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    // Saved at once, since later library calls may overwrite errno. A later successful write does
    // not clear it, so checkOutput can still report the failure at the end of a run.
    if (!ok) g_output_errno = errno;
    return ok;
}

// A closed pipe (the reader went away: `velorin ... | head`) ends a command
// quietly; any other failure to write the output (a full disk, a closed
// descriptor) is an error.
void checkOutput() {
    // Zero means that no write has failed, so a call after a good run does nothing. After ENOSPC
    // this throws; after EPIPE it returns and the caller carries on to its normal end.
    if (g_output_errno != 0 && g_output_errno != EPIPE) {
        throw Failure(std::string("cannot write the output: ") + std::strerror(g_output_errno));
    }
}

// A closed pipe returns normally from here, just like a good write. A loop that must stop once its
// reader has gone needs emit and its result instead.
void emitChecked(const std::string& text) {
    if (!emit(text)) checkOutput();
}

namespace {

// The outputs of a reading, in the order the CSV columns and the JSON keys
// show them. Each is one to four numbers: in JSON an array (no names), an
// object (its names) or one number; in CSV a column each.
struct OutputField {
    std::uint32_t output;                 // the stream's output it shows (StreamOutputs)
    const char* key;                      // the JSON key
    std::vector<const char*> columns;     // the CSV columns
    std::vector<const char*> names;       // the keys of the JSON object; empty: an array or one number
    // Applied to one double at a time, so it must hold exactly one floating-point conversion, even
    // for whole numbers such as temp ("%.0f").
    const char* fmt;
    // A plain function pointer, so the table's lambdas cannot capture. The count of values
    // returned must equal the count of columns, and of names where there are any: jsonValues
    // indexes names by the value's position.
    std::vector<double> (*values)(const BNO055::AllData& d);
};

std::vector<double> xyz(const velorin::Vector3& v) { return {v.x, v.y, v.z}; }

velorin::Vector3 toDegrees(const velorin::Vector3& rad) {
    return {static_cast<float>(rad.x * RAD_TO_DEG), static_cast<float>(rad.y * RAD_TO_DEG),
            static_cast<float>(rad.z * RAD_TO_DEG)};
}

// Header, CSV row and JSON object all loop over this table, so one new entry here reaches all
// three in the same place. kEuler has two entries, radians and degrees: choosing it gives six CSV
// columns and two JSON keys. Calibration has no entry, because it comes with a StreamSample and
// not in AllData; the stream's functions append it themselves.
const std::vector<OutputField>& outputFields() {
    static const std::vector<OutputField> fields = {
        {velorin::StreamOutputs::kAccel, "accel", {"accel_x", "accel_y", "accel_z"}, {}, "%.4f", [](const BNO055::AllData& d) { return xyz(d.accel); }},
        {velorin::StreamOutputs::kMag, "mag", {"mag_x", "mag_y", "mag_z"}, {}, "%.4f", [](const BNO055::AllData& d) { return xyz(d.mag); }},
        {velorin::StreamOutputs::kGyro, "gyro", {"gyro_x", "gyro_y", "gyro_z"}, {}, "%.4f", [](const BNO055::AllData& d) { return xyz(d.gyro); }},
        {velorin::StreamOutputs::kEuler, "euler", {"euler_roll", "euler_pitch", "euler_heading"}, {"roll", "pitch", "heading"}, "%.5f",
         [](const BNO055::AllData& d) { return xyz(d.euler); }},
        {velorin::StreamOutputs::kEuler, "euler_deg", {"roll_deg", "pitch_deg", "heading_deg"}, {"roll", "pitch", "heading"}, "%.2f",
         [](const BNO055::AllData& d) { return xyz(toDegrees(d.euler)); }},
        {velorin::StreamOutputs::kLinearAccel, "linear_accel", {"linear_x", "linear_y", "linear_z"}, {}, "%.4f",
         [](const BNO055::AllData& d) { return xyz(d.linear_accel); }},
        {velorin::StreamOutputs::kGravity, "gravity", {"gravity_x", "gravity_y", "gravity_z"}, {}, "%.4f",
         [](const BNO055::AllData& d) { return xyz(d.gravity); }},
        {velorin::StreamOutputs::kQuaternion, "quat", {"quat_w", "quat_x", "quat_y", "quat_z"}, {"w", "x", "y", "z"}, "%.5f",
         [](const BNO055::AllData& d) { return std::vector<double>{d.quat.w, d.quat.x, d.quat.y, d.quat.z}; }},
        {velorin::StreamOutputs::kTemperature, "temp", {"temp"}, {}, "%.0f", [](const BNO055::AllData& d) { return std::vector<double>{double(d.temp)}; }},
    };
    return fields;
}

// The raw readings' outputs, and every output.
constexpr std::uint32_t RAW_FIELDS =
    velorin::StreamOutputs::kAccel | velorin::StreamOutputs::kMag | velorin::StreamOutputs::kGyro;
// For readings that have no StreamSample behind them. A calibration bit matches no entry of the
// table, so those lines carry no levels.
constexpr std::uint32_t ALL_FIELDS = velorin::StreamOutputs::kAll;

// Lets raw readings go through the same table as full ones. The fusion outputs and the temperature
// are not filled in here, so the result must be printed with RAW_FIELDS only.
BNO055::AllData asAllData(const BNO055::RawSensorData& raw) {
    BNO055::AllData d;
    d.accel = raw.accel;
    d.mag = raw.mag;
    d.gyro = raw.gyro;
    return d;
}

// Has to select and order the fields exactly as csvValues does, or headings and values drift
// apart. For kQuaternion | kTemperature it gives "quat_w,quat_x,quat_y,quat_z,temp", with no comma
// at either end; a mask that matches no entry gives an empty string.
std::string csvColumns(std::uint32_t outputs) {
    std::string out;
    for (const auto& f : outputFields()) {
        if ((f.output & outputs) == 0) continue;
        for (const char* column : f.columns) out += std::string(out.empty() ? "" : ",") + column;
    }
    return out;
}

// The values of the outputs given: "v,v,..." and "\"key\":...,...".
std::string csvValues(const BNO055::AllData& d, std::uint32_t outputs) {
    std::string out;
    for (const auto& f : outputFields()) {
        if ((f.output & outputs) == 0) continue;
        // out is empty only before the first number, so one test places the commas both within a
        // field and between fields.
        for (const double v : f.values(d)) out += (out.empty() ? "" : ",") + format(f.fmt, v);
    }
    return out;
}

// Leaves out the outer braces, so callers can put the times in front and the calibration behind.
// The table decides the shape: "accel":[0.1000,0.2000,9.8100] without names, "quat":{"w":...} with
// them.
std::string jsonValues(const BNO055::AllData& d, std::uint32_t outputs) {
    std::string out;
    for (const auto& f : outputFields()) {
        if ((f.output & outputs) == 0) continue;
        const auto values = f.values(d);
        out += std::string(out.empty() ? "\"" : ",\"") + f.key + "\":";
        // A single value is written bare and its names are not looked at: "temp":25, not
        // "temp":[25].
        if (values.size() == 1) {
            out += format(f.fmt, values[0]);
            continue;
        }
        const bool object = !f.names.empty();
        out += object ? "{" : "[";
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (k > 0) out += ",";
            if (object) out += std::string("\"") + f.names[k] + "\":";
            out += format(f.fmt, values[k]);
        }
        out += object ? "}" : "]";
    }
    return out;
}

}  // namespace

// The raw header never varies, so it is built on the first call and returned by reference: t and
// nine sensor columns.
const std::string& csvHeaderRaw() {
    static const std::string header = "t," + csvColumns(RAW_FIELDS) + "\n";
    return header;
}

// Must be given the same outputs as the rows that follow, and keep the column order of csvLine for
// a StreamSample. The comma after wall is written in any case, so the mask has to select at least
// one field of the table; the --outputs option refuses lists that name only temp and calib.
std::string csvHeaderStream(std::uint32_t outputs) {
    return "seq,t,monotonic,wall," + csvColumns(outputs) +
           ((outputs & velorin::StreamOutputs::kCalibration) != 0 ? ",calib_sys,calib_gyro,calib_accel,calib_mag\n"
                                                                   : "\n");
}

// Time is rounded to the millisecond: 1.23456 starts the row with "1.235,".
std::string csvLine(double t, const BNO055::AllData& d) {
    return format("%.3f,", t) + csvValues(d, ALL_FIELDS) + "\n";
}

// Pairs with csvHeaderRaw through RAW_FIELDS; a change to one needs the same change to the other.
std::string csvLine(double t, const BNO055::RawSensorData& d) {
    return format("%.3f,", t) + csvValues(asAllData(d), RAW_FIELDS) + "\n";
}

// The comma after t relies on jsonValues returning at least one member, which ALL_FIELDS ensures.
std::string jsonLine(double t, const BNO055::AllData& d) {
    return format("{\"t\":%.3f,", t) + jsonValues(d, ALL_FIELDS) + "}\n";
}

std::string jsonLine(double t, const BNO055::RawSensorData& d) {
    return format("{\"t\":%.3f,", t) + jsonValues(asAllData(d), RAW_FIELDS) + "}\n";
}

std::string levelsText(const velorin::CalibrationStatus& c) {
    return format("sys %u/3  gyro %u/3  accel %u/3  mag %u/3", c.sys, c.gyro, c.accel, c.mag);
}

// Goes back up over the last block and overwrites it, with everything sent in one emit. The first
// call also hides the cursor, which finish has to bring back. started_ is set before the write, so
// finish tries to restore the cursor even after a failed draw.
bool LiveView::draw(const std::vector<std::string>& lines) {
    std::string out;
    if (!started_) out += "\033[?25l";  // hide the cursor
    // Skipped on the first draw, when there is no block to go back over; terminals commonly take a
    // count of 0 as 1 and would move up a line. After a block of 11 lines the sequence is ESC[11A.
    if (lines_ > 0) out += format("\033[%zuA", lines_);
    // ESC[K clears what is left of a longer old line: "abc" over "abcdef" leaves no "def". A line
    // must fit the terminal's width, since a wrapped one takes two rows but counts as one, and
    // blocks should keep their length, since only rows written again are cleared.
    for (const auto& l : lines) out += "\r" + l + "\033[K\n";
    started_ = true;
    lines_ = lines.size();
    return emit(out);
}

// Also runs from the destructor, so the cursor returns when an exception unwinds past the view.
// Clearing started_ makes a second call do nothing.
void LiveView::finish() {
    if (started_) emit("\033[?25h");
    started_ = false;
}

std::vector<std::string> tableLines(const BNO055::AllData& d, double t, long n,
                                    const std::optional<velorin::CalibrationStatus>& calib) {
    const auto deg = toDegrees(d.euler);
    return {
        format("  reading %-6ld t %8.2f s", n, t),
        format("  heading %7.2f°   roll %7.2f°   pitch %7.2f°", deg.z, deg.x, deg.y),
        format("  quaternion   w %+.4f  x %+.4f  y %+.4f  z %+.4f", d.quat.w, d.quat.x, d.quat.y, d.quat.z),
        format("  accel        x %+8.3f  y %+8.3f  z %+8.3f  m/s²", d.accel.x, d.accel.y, d.accel.z),
        format("  linear accel x %+8.3f  y %+8.3f  z %+8.3f  m/s²", d.linear_accel.x, d.linear_accel.y,
               d.linear_accel.z),
        format("  gravity      x %+8.3f  y %+8.3f  z %+8.3f  m/s²", d.gravity.x, d.gravity.y, d.gravity.z),
        format("  mag          x %+8.2f  y %+8.2f  z %+8.2f  µT", d.mag.x, d.mag.y, d.mag.z),
        format("  gyro         x %+8.3f  y %+8.3f  z %+8.3f  rad/s", d.gyro.x, d.gyro.y, d.gyro.z),
        format("  temperature  %d °C", d.temp),
        "  calibration  " + (calib ? levelsText(*calib) : std::string("unavailable")),
        "  (Ctrl-C to stop)",
    };
}

// The calibration argument is ignored; it gives both overloads the same parameters, and the raw
// view has no calibration line.
std::vector<std::string> tableLines(const BNO055::RawSensorData& d, double t, long n,
                                    const std::optional<velorin::CalibrationStatus>&) {
    return {
        format("  reading %-6ld t %8.2f s", n, t),
        format("  accel  x %+8.3f  y %+8.3f  z %+8.3f  m/s²", d.accel.x, d.accel.y, d.accel.z),
        format("  mag    x %+8.2f  y %+8.2f  z %+8.2f  µT", d.mag.x, d.mag.y, d.mag.z),
        format("  gyro   x %+8.3f  y %+8.3f  z %+8.3f  rad/s", d.gyro.x, d.gyro.y, d.gyro.z),
        "  (Ctrl-C to stop)",
    };
}

// One short human line, for the demo's live readings when not on a terminal.
std::string summaryLine(double t, const BNO055::AllData& d) {
    const auto deg = toDegrees(d.euler);
    // |g| is the length of the gravity vector, which should stay near 9.81 however the sensor is
    // tilted: (0, 3, 9.34) gives 9.81.
    return format("  t %5.2f s  heading %6.1f°  roll %6.1f°  pitch %6.1f°  |g| %5.2f m/s²  %d °C\n", t, deg.z,
                  deg.x, deg.y,
                  std::sqrt(d.gravity.x * d.gravity.x + d.gravity.y * d.gravity.y + d.gravity.z * d.gravity.z),
                  d.temp);
}

// ---------------------------------------------------------------------------
// The sample stream: each chip sample once, numbered and timestamped.

SampleClock::SampleClock(std::chrono::steady_clock::time_point start)
    : start_(std::chrono::duration<double>(start.time_since_epoch()).count()) {
    // start_ comes from steady_clock and the samples' timestamps from CLOCK_MONOTONIC, so t is
    // right only where both count from the same point, as they do on Linux. With start_ at 5000 s,
    // a timestamp of 5002500000000 ns gives t = 2.5.
    timespec mono{}, wall{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &wall);
    // Wall minus monotonic, the two clocks being read back to back to keep the error small:
    // 1700000000 and 5000 give 1699995000. It is taken once, so setting the system clock during a
    // stream does not make the wall column jump.
    wall_offset_ = (static_cast<double>(wall.tv_sec) + wall.tv_nsec * 1e-9) -
                   (static_cast<double>(mono.tv_sec) + mono.tv_nsec * 1e-9);
}

// Needs the same outputs as csvHeaderStream was given. Six decimals suit a double here: at today's
// epoch seconds its steps are about 0.24 µs. The cast makes the sequence number match %llu
// whatever its integer type.
std::string csvLine(const velorin::StreamSample& s, const SampleTimes& when, std::uint32_t outputs) {
    const auto& c = s.calibration;
    return format("%llu,%.6f,%.6f,%.6f,", static_cast<unsigned long long>(s.sequence), when.t, when.monotonic,
                  when.wall) +
           csvValues(s.data, outputs) +
           ((outputs & velorin::StreamOutputs::kCalibration) != 0
                ? format(",%u,%u,%u,%u\n", c.sys, c.gyro, c.accel, c.mag)
                : std::string("\n"));
}

// One complete object per line, so a reader can split the output at newlines. As in the CSV
// header, the comma after wall is already written, so outputs must select a field of the table.
std::string jsonLine(const velorin::StreamSample& s, const SampleTimes& when, std::uint32_t outputs) {
    return format("{\"seq\":%llu,\"t\":%.6f,\"monotonic\":%.6f,\"wall\":%.6f,",
                  static_cast<unsigned long long>(s.sequence), when.t, when.monotonic, when.wall) +
           jsonValues(s.data, outputs) +
           ((outputs & velorin::StreamOutputs::kCalibration) != 0
                ? ",\"calibration\":" + calibrationJson(s.calibration)
                : std::string()) +
           "}\n";
}

std::vector<std::string> tableLines(const velorin::StreamSample& s, const SampleTimes& when, long n) {
    std::vector<std::string> lines = tableLines(s.data, when.t, n, s.calibration);
    // Only the line replaced here showed n, so the stream's view gives the chip's sample number in
    // place of the count of readings.
    lines[0] = format("  sample %-8llu t %8.3f s   monotonic %.6f s   %s", static_cast<unsigned long long>(s.sequence),
                      when.t, when.monotonic, s.confirmed ? "confirmed" : "unchecked");
    return lines;
}

namespace {

// The stream's counters, in the order the summary shows them: as the text
// line names them and as the JSON record's keys.
struct StreamCounter {
    const char* text;
    const char* key;
    // A pointer to member: st.*c.field reads this entry's counter from the StreamStats being
    // printed. period_ns is not in the table because it needs a unit and a case for "not locked".
    std::uint64_t velorin::StreamStats::*field;
};
constexpr StreamCounter STREAM_COUNTERS[] = {
    {"samples delivered", "delivered", &velorin::StreamStats::delivered},
    {"missed", "missed", &velorin::StreamStats::missed},
    {"dropped", "dropped", &velorin::StreamStats::dropped},
    {"corrupted frames caught", "corrupted", &velorin::StreamStats::corrupted},
    {"unconfirmed", "unconfirmed", &velorin::StreamStats::unconfirmed},
    {"invalid", "invalid", &velorin::StreamStats::invalid},
    {"read failures", "read_failures", &velorin::StreamStats::read_failures},
    {"resyncs", "resyncs", &velorin::StreamStats::resyncs},
};

}  // namespace

// The notes on losses follow in both forms, so a program reading the JSON form should parse the
// first line only. A period_ns of 10000000 is shown as 10.000 ms.
std::string streamSummary(const velorin::StreamStats& st, long rows, bool json) {
    // A stream too short to have locked onto the chip's clock has no period.
    const double period_ms = static_cast<double>(st.period_ns) / 1e6;
    std::string out;
    if (json) {
        out = format("{\"stream\":{\"rows\":%ld", rows);
        for (const auto& c : STREAM_COUNTERS) {
            out += format(",\"%s\":%llu", c.key, static_cast<unsigned long long>(st.*c.field));
        }
        // null, not 0.000, so that a reader cannot take a missing period for a measured one.
        out += (st.period_ns > 0 ? format(",\"period_ms\":%.3f", period_ms) : std::string(",\"period_ms\":null")) +
               "}}\n";
    } else {
        out = format("velorin: stream: %ld rows", rows);
        for (const auto& c : STREAM_COUNTERS) {
            out += format(", %llu %s", static_cast<unsigned long long>(st.*c.field), c.text);
        }
        out += ", " + (st.period_ns > 0 ? format("period %.3f ms", period_ms) : std::string("period not locked")) +
               "\n";
    }
    // A loss is explained where it is counted.
    if (st.missed > 0) {
        // The cause is inferred: a single failed read anywhere in the stream puts it down to the
        // bus, and none puts it down to the reading thread.
        out += format("velorin: note: %llu samples missed: the chip made them but they were not read before the "
                      "next one replaced them (%s); the seq column shows the gaps\n",
                      static_cast<unsigned long long>(st.missed),
                      st.read_failures > 0 ? "bus reads failed"
                                           : "the reading thread was held up: a busy machine or a slow bus");
    }
    if (st.dropped > 0) {
        out += format("velorin: note: %llu samples dropped: the output did not take them as fast as the chip "
                      "made them, and the oldest were let go\n",
                      static_cast<unsigned long long>(st.dropped));
    }
    if (st.invalid > 0) {
        out += format("velorin: note: %llu frames invalid: the chip's outputs held no sample of its own (a "
                      "configuration change, a recovery, a reset) or all zeros; none of them was delivered\n",
                      static_cast<unsigned long long>(st.invalid));
    }
    return out;
}

namespace {

// The bus counters, as the text names them and as the JSON keys.
struct DiagnosticsField {
    const char* text;
    const char* key;
    // These counters are 32 bits wide, hence %u below where the stream's counters need a cast and
    // %llu.
    std::uint32_t velorin::Diagnostics::*field;
};
constexpr DiagnosticsField DIAGNOSTICS[] = {
    {"write failures", "write_failures", &velorin::Diagnostics::write_failures},
    {"read failures", "read_failures", &velorin::Diagnostics::read_failures},
    {"reconnect attempts", "reconnect_attempts", &velorin::Diagnostics::reconnect_attempts},
};

// The self-test's parts, as the text names them and as the JSON keys.
struct SelfTestPart {
    const char* text;
    const char* key;
    // Called as (r.*p.passed)(): the inner parentheses are needed because a call binds tighter
    // than .*.
    bool (velorin::SelfTestResult::*passed)() const noexcept;
};
constexpr SelfTestPart SELF_TEST_PARTS[] = {
    {"MCU", "mcu", &velorin::SelfTestResult::mcu},
    {"accelerometer", "accel", &velorin::SelfTestResult::accel},
    {"magnetometer", "mag", &velorin::SelfTestResult::mag},
    {"gyroscope", "gyro", &velorin::SelfTestResult::gyro},
};

}  // namespace

std::string diagnosticsText(const velorin::Diagnostics& d) {
    std::string out;
    for (const auto& f : DIAGNOSTICS) out += format("%s%u %s", out.empty() ? "" : ", ", d.*f.field, f.text);
    return out;
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Plain char may be signed: 0xC2, the first byte of "°", would then be negative and be
        // caught by the test for control characters.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') out += std::string("\\") + c;
        else if (u < 0x20 || u == 0x7f) out += format("\\u%04x", u);
        else out += c;
    }
    return out + "\"";
}

std::string calibrationJson(const velorin::CalibrationStatus& c) {
    return format("{\"sys\":%u,\"gyro\":%u,\"accel\":%u,\"mag\":%u}", c.sys, c.gyro, c.accel, c.mag);
}

std::string diagnosticsJson(const velorin::Diagnostics& d) {
    std::string out;
    // The opening brace takes the place of the first separator, so the table needs at least one
    // entry for the result to be valid JSON.
    for (const auto& f : DIAGNOSTICS) out += format("%s\"%s\":%u", out.empty() ? "{" : ",", f.key, d.*f.field);
    return out + "}";
}

// The numbers are decimal, as JSON has no hexadecimal form: a chip_id of 0xA0 is written as 160.
std::string identityJson(const velorin::ChipIdentity& id) {
    return format("{\"chip_id\":%u,\"accel_id\":%u,\"mag_id\":%u,\"gyro_id\":%u,\"software_revision\":%u,"
                  "\"bootloader_revision\":%u}",
                  id.chip_id, id.accel_id, id.mag_id, id.gyro_id, id.software_revision, id.bootloader_revision);
}

// jsonString supplies the quotes around both texts, so the format strings before them stop at the
// colon.
std::string statusJson(const velorin::SystemStatus& st) {
    return format("{\"code\":%u,\"text\":", st.status) + jsonString(velorin::SystemStatus::statusText(st.status)) +
           format(",\"error\":%u,\"error_text\":", st.error) +
           jsonString(velorin::SystemStatus::errorText(st.error)) +
           ",\"clock_busy\":" + (st.clock_busy ? "true" : "false") + "}";
}

std::string selfTestJson(const velorin::SelfTestResult& r) {
    const auto b = [](bool v) { return v ? "true" : "false"; };
    std::string out;
    for (const auto& p : SELF_TEST_PARTS) {
        out += format("%s\"%s\":%s", out.empty() ? "{" : ",", p.key, b((r.*p.passed)()));
    }
    // The overall verdict is r.passed() itself and is not worked out from the parts above.
    return out + format(",\"passed\":%s}", b(r.passed()));
}

// Gives, for example, "MCU passed, accelerometer passed, magnetometer FAILED, gyroscope passed".
std::string selfTestText(const velorin::SelfTestResult& r) {
    std::string out;
    for (const auto& p : SELF_TEST_PARTS) {
        out += std::string(out.empty() ? "" : ", ") + p.text + ((r.*p.passed)() ? " passed" : " FAILED");
    }
    return out;
}

}  // namespace velorin_tool
