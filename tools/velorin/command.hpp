// The commands: one table (commands.cpp) of what each is called, what it
// runs, its help and its options. Each command's file defines its row's
// Command; adding a command is one new file and one row of the table.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "common.hpp"
#include "options.hpp"

namespace velorin_tool {

struct Command {
    const char* name;
    const char* summary;  // its line in velorin --help
    int (*run)(const Options& o, Reporter& reporter);
    std::string (*help)();   // velorin COMMAND --help, and its part of the manual page
    OptionList (*options)();  // the options it takes
    // Its checks of the options given together (nullptr: none): check after
    // the bus options' checks, late_check after those of the chip state's
    // options (--calibration, --force), so that of several conflicts the same
    // one is reported first whichever command it is.
    void (*check)(const Options& o) = nullptr;
    void (*late_check)(const Options& o) = nullptr;
};

// The commands in the order velorin --help lists them.
const std::vector<const Command*>& commandTable();
// The command of that name, or nullptr.
const Command* findCommand(std::string_view name);

// The help of COMMAND (empty: the command's own, listing the commands).
void printHelp(std::FILE* out, const std::string& command);
// The help's lines on the bus and chip options, which every command on a
// chip takes, and on the sensor settings' options (info, read, view).
std::string busHelp();
std::string sensorSettingsHelp();

}  // namespace velorin_tool
