// Output: writing to standard output with its checks, the live block of
// lines, and the readings, the stream's counters and the chip's records as
// CSV, JSON, tables and text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"

namespace velorin_tool {

bool isTerminal(std::FILE* f);

bool emit(const std::string& text);
void checkOutput();
void emitChecked(const std::string& text);

// A block of lines redrawn in place on a terminal.
class LiveView {
public:
    ~LiveView() { finish(); }
    bool draw(const std::vector<std::string>& lines);
    void finish();

private:
    bool started_ = false;
    std::size_t lines_ = 0;
};

// The CSV headers of the raw readings and of the sample stream. The CSV and
// JSON lines of a reading are made from one table of its outputs.
const std::string& csvHeaderRaw();
// The stream's CSV header and rows show the outputs the stream reads
// (StreamOutputs bits): a column of an output not read would hold no value of
// the chip's.
std::string csvHeaderStream(std::uint32_t outputs = velorin::StreamOutputs::kAll);

// Times of a sample: since the stream started, CLOCK_MONOTONIC and wall clock
// (seconds since the epoch), all from the chip's production time.
struct SampleTimes {
    double t;
    double monotonic;
    double wall;
};

// A sample's times from its CLOCK_MONOTONIC timestamp, against a start and
// the wall clock's offset taken when it is made.
class SampleClock {
public:
    explicit SampleClock(std::chrono::steady_clock::time_point start);
    SampleTimes at(std::int64_t timestamp_ns) const {
        const double mono = static_cast<double>(timestamp_ns) * 1e-9;
        return {mono - start_, mono, mono + wall_offset_};
    }

private:
    double start_;
    double wall_offset_;
};

std::string csvLine(double t, const BNO055::AllData& d);
std::string csvLine(double t, const BNO055::RawSensorData& d);
std::string csvLine(const velorin::StreamSample& s, const SampleTimes& when,
                    std::uint32_t outputs = velorin::StreamOutputs::kAll);
std::string jsonLine(double t, const BNO055::AllData& d);
std::string jsonLine(double t, const BNO055::RawSensorData& d);
std::string jsonLine(const velorin::StreamSample& s, const SampleTimes& when,
                     std::uint32_t outputs = velorin::StreamOutputs::kAll);
std::vector<std::string> tableLines(const BNO055::AllData& d, double t, long n,
                                    const std::optional<velorin::CalibrationStatus>& calib);
std::vector<std::string> tableLines(const BNO055::RawSensorData& d, double t, long n,
                                    const std::optional<velorin::CalibrationStatus>&);
std::vector<std::string> tableLines(const velorin::StreamSample& s, const SampleTimes& when, long n);
std::string summaryLine(double t, const BNO055::AllData& d);
// The stream's counters at its end, for standard error: a line of text, or
// with json one JSON record; a line of explanation follows each kind of loss.
std::string streamSummary(const velorin::StreamStats& st, long rows, bool json = false);

std::string levelsText(const velorin::CalibrationStatus& c);
std::string diagnosticsText(const velorin::Diagnostics& d);
std::string jsonString(std::string_view text);
std::string calibrationJson(const velorin::CalibrationStatus& c);
std::string diagnosticsJson(const velorin::Diagnostics& d);
std::string identityJson(const velorin::ChipIdentity& id);
std::string statusJson(const velorin::SystemStatus& st);
std::string selfTestJson(const velorin::SelfTestResult& r);
std::string selfTestText(const velorin::SelfTestResult& r);

}  // namespace velorin_tool
