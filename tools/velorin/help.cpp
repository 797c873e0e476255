// The command's own help, listing the commands from their table, and the
// help's part on the bus and chip options that the commands on a chip share.
// The manual page is made from the help.

#include "command.hpp"
#include "common.hpp"

namespace velorin_tool {

namespace {

constexpr const char* BUS_HELP = R"(Bus (one of):
  --i2c PATH|N      I2C bus node, or its number as i2cdetect takes it (default /dev/i2c-1)
  --address ADDR    I2C address, decimal or 0x hex (default 0x28; 0x29 with ADR high)
  --uart PORT       serial port of a chip strapped for UART (PS1 high)
  --baud RATE       9600 or 115200 (default 115200)
  --sim             the moving virtual sensor, in this process
Chip:
  --mode NAME       operating mode: Config, AccOnly, MagOnly, GyroOnly, AccMag,
                    AccGyro, MagGyro, AMG, IMUPlus, Compass, M4G, NDOF_FMC_Off,
                    NDOF (default NDOF)
  --axis P0..P7     axis placement of the chip on the board (default: as powered up, P1)
  -v, --verbose     show the driver's information lines too
Chip state:
  --reset           reset the chip first (info, read, offsets, view); otherwise
                    they attach to it as it is, keeping its mode and calibration
  --calibration F   offsets to load when the chip has lost its own (after a
                    power-up or reset; info, read, view). Default: the device's
                    store, written by calibrate --save without a file
  --no-calibration  load none
)";

}  // namespace

std::string busHelp() { return BUS_HELP; }

void printHelp(std::FILE* out, const std::string& command) {
    if (const Command* c = findCommand(command)) {
        std::fputs(c->help().c_str(), out);
        return;
    }
    std::string text = "Usage: velorin COMMAND [OPTIONS]\n\nCommands:\n";
    for (const Command* c : commandTable()) text += format("  %-12s%s\n", c->name, c->summary);
    text += "\n"
            "Run 'velorin COMMAND --help' for a command's options; 'velorin --version' for the version.\n"
            "Examples:\n"
            "  velorin info --i2c /dev/i2c-1\n"
            "  velorin read --sim --count 20 --format json\n"
            "  velorin calibrate --save calib.bin\n"
            "  velorin offsets --load calib.bin\n"
            "  velorin sim -- python3 my_script.py\n";
    std::fputs(text.c_str(), out);
}

}  // namespace velorin_tool
