// Test entry: re-executes the test binary with the virtual chip's preload
// shim when it is not loaded yet, so that the driver's real i2c-dev and sysfs
// GPIO calls reach the virtual chip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
#ifdef VELORIN_SIM_PRELOAD
    const char* preload = std::getenv("LD_PRELOAD");
    if (std::getenv("VELORIN_TEST_NO_PRELOAD") == nullptr &&
        (preload == nullptr || std::strstr(preload, VELORIN_SIM_PRELOAD) == nullptr)) {
        std::string value = VELORIN_SIM_PRELOAD;
        if (preload != nullptr && *preload != '\0') value += std::string(":") + preload;
        setenv("LD_PRELOAD", value.c_str(), 1);
        // The shim serves /sys/class/gpio only when asked to.
        setenv("VELORIN_SIM_GPIO", "1", 1);
        execv("/proc/self/exe", argv);
        // Fall through and run without the shim if the re-exec failed.
    }
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
