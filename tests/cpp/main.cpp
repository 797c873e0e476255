// Test entry: makes sure the virtual chip's shim serves the driver's real
// i2c-dev and sysfs GPIO calls. When the shim is a preload library
// (VELORIN_SIM_PRELOAD) and not loaded yet, the program re-executes itself
// with LD_PRELOAD set; when it is linked in (sanitizer builds), it re-executes
// once to set the shim's environment, which the shim reads at start-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

void reexecWithShim(char** argv) {
    if (std::getenv("VELORIN_TEST_NO_PRELOAD") != nullptr) return;
#if defined(VELORIN_SIM_PRELOAD)
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, VELORIN_SIM_PRELOAD) != nullptr) return;
    std::string value = VELORIN_SIM_PRELOAD;
    if (preload != nullptr && *preload != '\0') value += std::string(":") + preload;
    setenv("LD_PRELOAD", value.c_str(), 1);
#elif defined(VELORIN_TEST_SHIM_LINKED)
    if (std::getenv("VELORIN_TEST_SHIM_SET_UP") != nullptr) return;
    setenv("VELORIN_TEST_SHIM_SET_UP", "1", 1);
#else
    return;
#endif
    // The shim serves /sys/class/gpio only when asked to.
    setenv("VELORIN_SIM_GPIO", "1", 1);
    execv("/proc/self/exe", argv);
    // Fall through and run without the shim if the re-exec failed: the tests
    // that need it are skipped, and test.sh lists the skips.
}

// The bring-up locks of this program's private virtual chips stay among its
// own devices (test programs running at once share no chip), in a directory
// removed at exit (by this process: a forked child that calls exit() runs
// the same handlers, and must leave the directory to its parent).
void privateLockDirectory() {
    if (std::getenv("VELORIN_LOCK_DIR") != nullptr) return;
    static char dir[] = "/tmp/velorin-test-locks-XXXXXX";
    static pid_t owner = getpid();
    if (mkdtemp(dir) == nullptr) return;
    setenv("VELORIN_LOCK_DIR", dir, 1);
    std::atexit([] {
        if (getpid() != owner) return;
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    });
}

}  // namespace

int main(int argc, char** argv) {
    reexecWithShim(argv);
    privateLockDirectory();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
