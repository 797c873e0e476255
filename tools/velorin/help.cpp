// The command's help text, from which the manual page is also made.

#include "common.hpp"

namespace velorin_tool {

namespace {

// Picks one help text by the command's name and writes it to the given stream with a single
// fprintf. The texts are format strings: this shared block and the one from sensorSettingsHelp()
// are passed as arguments for %s at their end, so percent signs inside those blocks would print as
// they are, while one in a branch's own text has to be doubled. The block goes to eight of the
// commands unchanged, which is why some entries name the commands they apply to in parentheses.
// sim, detect and the general list do without it.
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

// The caller supplies an open stream and keeps it; nothing here closes or flushes it. The function
// returns nothing and does not report an unknown command, so a caller that wants an error for one
// has to detect it itself. The defaults and limits in the texts are typed by hand, with one
// exception in the sim branch, so changing a value in the code that uses it does not change what
// is printed here.
void printHelp(std::FILE* out, const std::string& command) {
    // Names are compared whole and with case, so "Info" or "inf" matches nothing and ends in the
    // last branch. No two branches test the same name, so their order has no effect on the result.
    if (command == "selftest") {
        // The neighbouring string literals are joined into one format string by the compiler. Each
        // piece therefore needs its own \n: without it two lines of help run together, and nothing
        // warns about it. The blank line before %s separates the command's options from the shared
        // block, which begins with its own heading.
        std::fprintf(out, "Usage: velorin selftest [BUS] [--format text|json] [--output FILE]\n\n"
                          "Brings the chip up, runs its built-in self-test (accelerometer, magnetometer,\n"
                          "gyroscope; the MCU's result is the power-on test's) and shows each part's\n"
                          "result and the system status. Exits 1 when a part failed.\n\n"
                          "  -f, --format F    text (default) or json\n"
                          "  -o, --output FILE write to FILE instead of standard output\n\n%s",
                     BUS_HELP);
    } else if (command == "info") {
        // Two %s conversions take the sensor settings first and the bus block second. Both
        // arguments are plain strings, so swapping them would still compile and would print the
        // sections in the wrong order. The string returned by sensorSettingsHelp() is a temporary
        // that lives until the end of this full statement, so its c_str() stays valid for the
        // whole fprintf call. Storing only that pointer in a variable beforehand would leave it
        // dangling.
        std::fprintf(out, "Usage: velorin info [BUS] [--mode NAME] [--axis Pn] [--format text|json] [--output FILE]\n"
                          "                    [SETTING...]\n\n"
                          "Brings the chip up and shows its identity (parts, firmware and bootloader\n"
                          "revisions), system status and error, clock status, power-on self-test,\n"
                          "mode, axis placement, calibration levels, temperature, orientation and\n"
                          "bus diagnostics. The sensor settings given are set first.\n\n"
                          "  -f, --format F    text (default) or json\n"
                          "  -o, --output FILE write to FILE instead of standard output\n\n%s\n%s",
                     sensorSettingsHelp().c_str(), BUS_HELP);
    } else if (command == "read") {
        // The longest text, in sections for the stream, the sensor node, the interrupts and the
        // units; the settings and bus blocks follow as for info. The rate is explained as every
        // n-th sample: with 100 Hz from the chip, --rate 10 gives every 10th. The unit signs (²,
        // µ, °) are not ASCII and take more than one byte in UTF-8, so columns aligned by counting
        // bytes would come out wrong on lines that hold them. Option names start in column three
        // and descriptions in column 21, which continuation lines have to match by hand.
        std::fprintf(out,
                     "Usage: velorin read [BUS] [--rate HZ] [--count N | --duration S] [--format F] [--output FILE]\n"
                     "                    [--outputs LIST] [--raw] [--gpio LINE [INTERRUPT...]] [SETTING...]\n\n"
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
                     "  -f, --format F    auto (table on a terminal, else csv), table, csv, json\n"
                     "  -o, --output FILE write to FILE instead of standard output\n"
                     "  --outputs LIST    what the stream reads, comma-separated: accel, mag, gyro,\n"
                     "                    euler, quat, linear_accel, gravity, temp, calib, all (default);\n"
                     "                    fewer bytes per read (the rest show as zero): quat alone keeps\n"
                     "                    up checked on a 100 kHz bus with room to spare\n"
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
                     sensorSettingsHelp().c_str(), BUS_HELP);
    } else if (command == "calibrate") {
        // The words about --save without a FILE belong together with the --calibration entry in
        // the bus block: one tells where the offsets are stored, the other who loads them later. A
        // change to how that store works needs both texts edited. The text also promises that FILE
        // is checked for writing before calibration starts, so a user learns of a bad path before
        // spending time on moving the sensor.
        std::fprintf(out, "Usage: velorin calibrate [BUS] [--save FILE] [--timeout S] [--format text|json] [--output FILE]\n\n"
                          "Shows the four calibration levels (0..3) with a hint for each sensor,\n"
                          "until all four reach 3; then saves the 22 offset bytes to FILE.\n\n"
                          "  --save [FILE]     where to save the offsets when fully calibrated\n"
                          "                    (checked for writing before calibration starts); with no\n"
                          "                    FILE, the device's store, which info, read and view load\n"
                          "                    after a power-up\n"
                          "  --timeout S       give up (exit 1) after S seconds\n"
                          "  -f, --format F    text (default; live levels) or json (one object at the end)\n"
                          "  -o, --output FILE write to FILE instead of standard output\n\n%s",
                     BUS_HELP);
    } else if (command == "offsets") {
        // States the order of work when both options are given, because it decides what ends up in
        // the file: with --load A --save B the chip first receives A, and B then gets what the
        // chip holds afterwards. The usage line nests --force inside the --save brackets since it
        // only changes what saving accepts; it has no part in loading.
        std::fprintf(out, "Usage: velorin offsets [BUS] [--load FILE] [--save FILE [--force]] [--format text|json] [--output FILE]\n\n"
                          "Prints the chip's 22 calibration offset bytes and their fields. With\n"
                          "--load, first writes FILE's offsets to the chip; with --save, writes the\n"
                          "chip's offsets to FILE (after any --load). Offsets of a chip that is not\n"
                          "fully calibrated (or has none) are not saved unless --force.\n\n"
                          "  --force           save them anyway\n"
                          "  -f, --format F    text (default) or json\n"
                          "  -o, --output FILE write to FILE instead of standard output\n\n%s",
                     BUS_HELP);
    } else if (command == "view") {
        // The port number 8055 occurs four times in this text: once as the default, twice in the
        // ssh tunnel and once in the address to open. They have to change together, or the example
        // would lead to a port where nothing listens. The usage line puts --save inside the
        // --allow-save brackets, and --force inside those of --save, to show which option needs
        // which. Quotation marks around the button's name are escaped because they stand inside a
        // string literal.
        std::fprintf(out,
                     "Usage: velorin view [BUS] [--port N] [--listen ADDRESS] [--rate HZ] [--allow-save --save FILE [--force]]\n"
                     "                    [SETTING...]\n\n"
                     "Serves a live view of the sensor to a browser: the board turned by the\n"
                     "quaternion, heading, roll and pitch, the last 10 s of acceleration,\n"
                     "angular rate, magnetic field and temperature, the calibration levels and\n"
                     "the bus counters. Ctrl-C ends it.\n\n"
                     "  --port N          TCP port (default 8055; 0 picks a free one)\n"
                     "  --listen ADDRESS  address to listen on (default 127.0.0.1, this machine only);\n"
                     "                    another machine can use an SSH tunnel instead:\n"
                     "                    ssh -L 8055:127.0.0.1:8055 pi@robot, then http://localhost:8055/\n"
                     "  --rate HZ         updates per second, 0.01 to 1000 (default 50)\n"
                     "  --allow-save      show a \"save calibration\" button that saves the offsets\n"
                     "  --save FILE       where that button saves them (refused while the chip is not\n"
                     "                    fully calibrated)\n"
                     "  --force           with --save: save also when it is not\n\n%s\n%s",
                     sensorSettingsHelp().c_str(), BUS_HELP);
    } else if (command == "sim") {
        // The one branch with a number filled in at run time: %d takes SIM_BOOT_MS, so the printed
        // boot time follows the constant. The constant must stay an int or a type that promotes to
        // int; for a wider type the conversion has to change too. The 4 seconds for full
        // calibration are plain text and do not follow anything. The shared bus block is left out,
        // as --i2c means something else here: the path at which COMMAND will see the virtual
        // sensor, not a bus to open.
        std::fprintf(out,
                     "Usage: velorin sim [--i2c PATH] -- COMMAND [ARGS...]\n"
                     "       velorin sim [--i2c PATH] --power-cycle | --unplug SECONDS\n\n"
                     "Runs COMMAND with the moving virtual sensor answering at 0x28 on the I2C\n"
                     "bus node PATH (default /dev/i2c-1) and a virtual sysfs GPIO tree, through\n"
                     "a preloaded library: a program written for a board runs unchanged.\n"
                     "Every process COMMAND starts sees the same chip, as on a board: its mode,\n"
                     "settings and offsets stay from one process to the next, and processes at\n"
                     "the same time share its bus. The chip lives until COMMAND ends; the exit\n"
                     "status is COMMAND's (127: not found, 126: cannot be run).\n\n"
                     "  --power-cycle   inside COMMAND: cut and restore the chip's power (its\n"
                     "                  settings and offsets are lost, then it boots)\n"
                     "  --unplug S      inside COMMAND: the chip answers nothing for S seconds\n\n"
                     "Environment passed on: VELORIN_SIM_BOOT_MS (boot time after a reset,\n"
                     "default %d), VELORIN_SIM_CALIB_SECONDS (time to full calibration, default 4).\n\n"
                     "Example: velorin sim -- sh -c 'velorin info && python3 my_script.py'\n",
                     SIM_BOOT_MS);
    } else if (command == "regs") {
        // The 0x37 for INT_STA is typed into the text, while device_access takes its constant from
        // the driver, so the two are not tied together. The text explains the gap a user will see
        // in a dump: that register is left alone because reading it clears it, and a dump would
        // otherwise destroy a pending interrupt status. The three usage lines show that --page
        // belongs to get and set only, since dump covers both pages anyway.
        std::fprintf(out,
                     "Usage: velorin regs [BUS] [dump]\n"
                     "       velorin regs [BUS] get REG [--page 0|1]\n"
                     "       velorin regs [BUS] set REG VALUE [--page 0|1] [-y]\n\n"
                     "The chip's registers, for debugging, as i2cdump, i2cget and i2cset show\n"
                     "them: dump prints both pages (0x00..0x7f) in hex; get prints one register;\n"
                     "set writes one and reads it back, after asking (a wrong value can upset\n"
                     "the chip until it is reset or powered off). The chip is attached as it is:\n"
                     "nothing else is written but the page selection, which ends on page 0.\n"
                     "The dump leaves INT_STA (page 0, 0x37) alone: reading it clears it.\n"
                     "REG and VALUE are decimal or 0x hex.\n\n"
                     "  --page N          the register page of get and set (default 0)\n"
                     "  -y, --yes         set without asking\n\n%s",
                     BUS_HELP);
    } else if (command == "detect") {
        // Has no conversions and so no arguments after the string. The bus block is left out
        // because detect goes through every I2C node itself and takes no bus selection; --baud is
        // therefore described here in its own words. These are the same words that help() in
        // detect.cpp returns, and nothing connects the two copies, so both need the same edit.
        std::fprintf(out, "Usage: velorin detect [--serial [--baud RATE]] [--format text|json]\n\n"
                          "Looks for BNO055s at 0x28 and 0x29 on every I2C bus node (/dev/i2c-*), as\n"
                          "i2cdetect does: it reads the identity, page, mode and calibration registers\n"
                          "and never writes to a chip or resets one. For each chip: the bus node, the\n"
                          "address, identity and revisions, operating mode and calibration levels.\n"
                          "Nodes that cannot be opened are listed with the reason. Exit 1 when none\n"
                          "is found.\n\n"
                          "  --serial          also the serial ports (ttyUSB*, ttyACM*, ttyAMA*, serial0/1)\n"
                          "  --baud RATE       their baud rate (default 115200)\n"
                          "  -f, --format F    text or json\n");
    } else if (command == "demo") {
        // Only --keep gets an entry of its own; --save is explained in the paragraph, as the
        // alternative to the temporary directory. The bus block is still needed because the tour
        // accepts a real bus in place of the virtual sensor. --keep concerns the temporary
        // directory alone, so it matters when no FILE is given.
        std::fprintf(out, "Usage: velorin demo [BUS] [--save FILE] [--keep]\n\n"
                          "A short tour on the moving virtual sensor (or the bus given): bring-up,\n"
                          "calibration until fully calibrated with the offsets saved (to FILE or a\n"
                          "temporary directory), a few seconds of live readings, restoring the\n"
                          "calibration after a reset, and the diagnostics.\n\n"
                          "  --keep    keep the temporary directory (removed when the demo ends)\n\n%s",
                     BUS_HELP);
    } else {
        // Reached by any name that no branch above matches, so it serves as the general help as
        // well as the answer to a mistyped command. The list names the same ten commands that have
        // a branch above. A new command needs a line here and a branch there: without the branch,
        // asking printHelp for it would print this list instead of its options, and without the
        // line users would not learn that it exists. No arguments follow the string, so it must
        // stay free of conversions.
        std::fprintf(out,
                     "Usage: velorin COMMAND [OPTIONS]\n\n"
                     "Commands:\n"
                     "  info        bring the chip up and show identity, mode, calibration, diagnostics\n"
                     "  read        stream readings (live view, CSV or JSON lines)\n"
                     "  calibrate   live calibration levels; save the offsets once fully calibrated\n"
                     "  offsets     print, save or load the 22 calibration offset bytes\n"
                     "  selftest    run the chip's built-in self-test (exit 1 when a part fails)\n"
                     "  view        a live view of the sensor in a browser\n"
                     "  sim         run a program with the moving virtual sensor on its I2C bus\n"
                     "  demo        a short tour on the moving virtual sensor\n"
                     "  regs        dump, read or write the chip's registers (debugging)\n"
                     "  detect      list the BNO055s on the I2C buses (and serial ports), reading only\n\n"
                     "Run 'velorin COMMAND --help' for a command's options; 'velorin --version' for the version.\n"
                     "Examples:\n"
                     "  velorin info --i2c /dev/i2c-1\n"
                     "  velorin read --sim --count 20 --format json\n"
                     "  velorin calibrate --save calib.bin\n"
                     "  velorin offsets --load calib.bin\n"
                     "  velorin sim -- python3 my_script.py\n");
    }
}

}  // namespace velorin_tool
