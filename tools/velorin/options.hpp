// The command line: every command's options in one struct, the option
// table's pieces (each command's file defines its own options; those that
// several commands share are defined once, in options.cpp) and the checks
// of a value that the options share.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"

namespace velorin_tool {

enum class BusKind { I2c, Uart, Sim };

// Sensor settings given on the command line, each its register field's
// value; the fields not given keep what the chip has.
struct SensorChoices {
    std::optional<std::uint8_t> accel_range, accel_bandwidth, accel_power;
    std::optional<std::uint8_t> gyro_range, gyro_bandwidth, gyro_power;
    std::optional<std::uint8_t> mag_rate, mag_operation, mag_power;
    bool any() const {
        return accel_range || accel_bandwidth || accel_power || gyro_range || gyro_bandwidth || gyro_power ||
               mag_rate || mag_operation || mag_power;
    }
};
enum class Format { Auto, Table, Csv, Json, Text };

// read --mqtt URL and its settings.
struct MqttOptions {
    std::optional<std::string> url;
    std::optional<std::string> topic;  // the device's base topic
    std::optional<std::string> user;
    std::optional<std::string> password_file;
    std::optional<std::string> ca_file, cert_file, key_file;
    int qos = 1;
    int batch = 1;
    long buffer = 10000;  // samples kept while the broker cannot be reached
    int version = 4;      // MQTT protocol: 4 (3.1.1) or 5
    bool given() const { return url.has_value(); }
};

struct Options {
    std::vector<std::string> arguments;  // as given, after the program's name
    std::string command;
    bool help = false;
    bool version = false;
    bool verbose = false;
    std::optional<BusKind> bus;
    std::string i2c_path = "/dev/i2c-1";
    std::uint8_t address = 0x28;
    bool address_given = false;
    std::string uart_port;
    int baud = 115200;
    bool baud_given = false;
    OpMode mode = OpMode::NDOF;
    std::optional<int> axis;
    double rate = 10.0;
    bool rate_given = false;
    std::optional<long> count;
    std::optional<double> duration;
    Format format = Format::Auto;
    std::string format_text;
    bool raw = false;
    std::optional<std::uint32_t> outputs;  // --outputs: StreamOutputs bits for the sample stream
    std::optional<int> gpio;
    std::string gpio_chip;  // with gpio the line offset: the GPIO character device
    std::string gpio_name;  // a line's name (GPIO17), looked up on the character devices
    bool gpio_sysfs = false;  // sysfs:N: the sysfs numbering
    // Interrupt sources for the reader on --gpio; interrupt_option names the
    // first one given.
    std::optional<double> any_motion;
    std::optional<velorin::AccelNoMotionSettings> no_motion;  // or slow-motion
    std::optional<velorin::AccelHighGSettings> high_g;
    std::optional<velorin::GyroAnyMotionSettings> gyro_any_motion;
    std::optional<velorin::GyroHighRateSettings> gyro_high_rate;
    std::string interrupt_option;
    SensorChoices sensors;
    std::optional<std::string> save;
    bool keep = false;  // demo: keep its temporary directory
    std::optional<std::string> load;
    std::optional<double> timeout;
    std::vector<std::string> exec_args;
    std::optional<std::string> output;
    int port = 8055;
    std::string listen = "127.0.0.1";
    bool listen_given = false;
    bool allow_save = false;
    bool force = false;  // offsets --save, view: save also offsets not worth keeping
    std::vector<std::string> regs_args;  // regs: dump | get REG | set REG VALUE
    int page = 0;                        // regs get/set: the register page
    bool page_given = false;
    bool yes = false;  // regs set: write without asking
    bool power_cycle = false;
    bool mode_given = false;
    bool reset = false;
    bool save_to_store = false;  // calibrate --save with no file
    std::optional<std::string> calibration_file;
    bool no_calibration = false;
    std::optional<double> unplug;  // sim --unplug SECONDS
    bool serial = false;           // detect --serial
    // read --config FILE: the sensor node's configuration (see node.cpp).
    std::optional<std::string> config;
    bool format_given = false;
    MqttOptions mqtt;
    // read (the sample stream) and view: the SCHED_FIFO priority of the
    // thread that reads the chip, 1..99; 0 keeps the normal scheduling.
    int realtime_priority = 0;
};

Options parseArguments(int argc, char** argv);

std::string modeName(OpMode mode);
bool isFusionMode(OpMode mode);

// One option: its name (--name), a short alias (-n) or none, whether it takes
// a value, and what it sets. Written with named fields:
//   {.name = "--count", .alias = "-n", .takes_value = true, .apply = ...}
struct OptionDef {
    const char* name;
    const char* alias = nullptr;
    bool takes_value = false;
    std::function<void(Options&, const std::string&)> apply;
};

// The options a command takes (pointers into the tables that define them).
using OptionList = std::vector<const OptionDef*>;
// Every option of a table.
OptionList optionsOf(const std::vector<OptionDef>& table);
// The shared options named (each defined once, in options.cpp).
OptionList sharedOptions(std::initializer_list<std::string_view> names);
OptionList operator+(OptionList a, const OptionList& b);

// The bus and chip options of the commands that work on a chip: --i2c,
// --address, --uart, --baud, --sim, --mode, --axis, --verbose.
OptionList deviceOptions();
// The sensor settings (info, read, view) and the interrupt sources (read).
OptionList sensorSettingOptions();
OptionList interruptOptions();

bool equalsIgnoringCase(std::string_view a, std::string_view b);

// "OPTION needs WHAT, not 'VALUE'"
std::string need(std::string_view option, std::string_view what, std::string_view value);

long parseInteger(std::string_view option, const std::string& text, long lo, long hi, const char* what);
double parseNumber(std::string_view option, const std::string& text, double lo, double hi, const char* what);

// Whether the option NAME (--name) exists and takes a value.
std::optional<bool> optionTakesValue(std::string_view name);

// The formats a command takes: text and json ("COMMAND formats: text, json").
void checkTextOrJson(const Options& o);

}  // namespace velorin_tool
