/* Tests of the C interface, written in C.
 *
 * Groups that need no chip run everywhere. Groups marked as needing the
 * virtual chip run only when the i2c-dev/sysfs shim is preloaded and
 * VELORIN_SIM_I2C names its bus nodes; they drive the chip through its own C
 * interface, sim/capi/sim_c.h.
 *
 * Usage: test_capi [group ...]   (no argument: every group that can run)
 *        test_capi --list        (every group's name, one a line)
 */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <velorin/bno055_c.h>

#include "check.h"
#include "test_capi.h"

/* ---- harness ------------------------------------------------------------ */

int check_failures = 0;
int check_count = 0;
/* Set by run_groups before each group, so a failure report can name the group it came from. */
const char* check_group = "";
/* The table row being checked, or NULL outside a table. A test that sets it has to reset it, or
   later failures would carry the name of an old row. */
const char* check_case = NULL;

/* Counts the failure and prints where it happened, then returns. The test goes on, so tests check
   for a null handle themselves before using it further. */
void check_report(const char* file, int line, const char* fmt, ...) {
    va_list args;
    ++check_failures;
    /* The separator appears only with a case name: "[create_i2c / empty path]" inside a table,
       "[version]" without one. */
    fprintf(stderr, "%s:%d: [%s%s%s] ", file, line, check_group, check_case ? " / " : "",
            check_case ? check_case : "");
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    fputc('\n', stderr);
}

void sleep_ms(long ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    /* tv_nsec must stay below one second, so the time is split: 1500 ms becomes 1 s and 500000000
       ns. */
    ts.tv_nsec = (ms % 1000) * 1000000L;
    /* When a signal interrupts the sleep, nanosleep stores the remaining time in ts, so the retry
       sleeps only the rest instead of starting over. */
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

/* Number of descriptors this process has open (the directory's own included). */
int count_open_fds(void) {
    int n = 0;
    struct dirent* entry;
    DIR* dir = opendir("/proc/self/fd");
    /* Without /proc every count is -1, so comparisons of before and after still agree but prove
       nothing. */
    if (dir == NULL) return -1;
    while ((entry = readdir(dir)) != NULL) {
        if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}

/* Empty until scratch_dir first creates the directory; remove_scratch_dir relies on this to know
   whether there is anything to remove. */
static char scratch_dir_name[64];

const char* scratch_dir(void) {
    if (scratch_dir_name[0] == '\0') {
        /* mkdtemp replaces the six X characters in place, so the template has to sit in a writable
           buffer. The finished name keeps this length and fits the 64 bytes. */
        strcpy(scratch_dir_name, "/tmp/velorin-c-test-XXXXXX");
        if (mkdtemp(scratch_dir_name) == NULL) {
            perror("mkdtemp");
            exit(2);
        }
    }
    return scratch_dir_name;
}

/* Removes the scratch directory and the files the tests left in it. */
static void remove_scratch_dir(void) {
    char path[512];
    struct dirent* entry;
    DIR* dir;
    /* Reading the name directly, not through scratch_dir(), avoids creating a directory just to
       remove it. */
    if (scratch_dir_name[0] == '\0') return;
    dir = opendir(scratch_dir_name);
    if (dir != NULL) {
        while ((entry = readdir(dir)) != NULL) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            snprintf(path, sizeof path, "%s/%s", scratch_dir_name, entry->d_name);
            unlink(path);
        }
        closedir(dir);
    }
    /* rmdir succeeds only on an empty directory, and the loop above unlinks files only. A test
       that makes a subdirectory there must remove it itself. */
    rmdir(scratch_dir_name);
}

/* Creates the scratch directory if this is the first path asked for. A name too long for size is
   cut off, so callers must give a large enough buffer. */
void scratch_path(char* out, size_t size, const char* name) {
    snprintf(out, size, "%s/%s", scratch_dir(), name);
}

bool write_file(const char* path, const unsigned char* bytes, size_t size) {
    FILE* f = fopen(path, "wb");
    bool ok;
    if (f == NULL) return false;
    ok = fwrite(bytes, 1, size, f) == size;
    /* fclose comes first in the condition so that the file is closed even after a short write. Its
       result counts too, because buffered bytes may fail to reach the file only at this point. */
    return fclose(f) == 0 && ok;
}

/* Reads up to `size` bytes; returns how many were read, -1 when it cannot open. */
long read_file(const char* path, unsigned char* bytes, size_t size) {
    FILE* f = fopen(path, "rb");
    size_t n;
    if (f == NULL) return -1;
    /* A longer file is cut at size without notice; to detect extra bytes, pass a buffer larger
       than the expected length. */
    n = fread(bytes, 1, size, f);
    fclose(f);
    return (long)n;
}

bool file_exists(const char* path) {
    struct stat st;
    /* Any failure of stat counts as absent, including a directory that may not be searched or a
       symbolic link to nothing. */
    return stat(path, &st) == 0;
}

/* ---- getters as a table --------------------------------------------------- */

#define GETTER(fn, type) \
    static bool call_##fn(bno055_t* h, void* out) { return bno055_##fn(h, (type*)out); }
/* Each wrapper turns the untyped output back into the getter's own record type. Calling the
   getters directly through one shared pointer type would be undefined, since their parameter types
   differ. */
GETTER(get_accelerometer, bno055_vector3_t)
GETTER(get_magnetometer, bno055_vector3_t)
GETTER(get_gyroscope, bno055_vector3_t)
GETTER(get_euler_angles, bno055_vector3_t)
GETTER(get_linear_acceleration, bno055_vector3_t)
GETTER(get_gravity, bno055_vector3_t)
GETTER(get_quaternion, bno055_quaternion_t)
GETTER(get_temperature, int8_t)
GETTER(get_raw_sensor_data, bno055_raw_sensor_data_t)
GETTER(get_calibration_status, bno055_calibration_status_t)
#undef GETTER

#define GETTER_ROW(fn, type, single) {#fn, call_##fn, sizeof(type), single}
const struct getter_case getter_cases[] = {
    GETTER_ROW(get_accelerometer, bno055_vector3_t, false),
    GETTER_ROW(get_magnetometer, bno055_vector3_t, false),
    GETTER_ROW(get_gyroscope, bno055_vector3_t, false),
    GETTER_ROW(get_euler_angles, bno055_vector3_t, false),
    GETTER_ROW(get_linear_acceleration, bno055_vector3_t, false),
    GETTER_ROW(get_gravity, bno055_vector3_t, false),
    GETTER_ROW(get_quaternion, bno055_quaternion_t, false),
    GETTER_ROW(get_temperature, int8_t, true),
    GETTER_ROW(get_raw_sensor_data, bno055_raw_sensor_data_t, false),
    GETTER_ROW(get_calibration_status, bno055_calibration_status_t, true),
};
#undef GETTER_ROW
const size_t getter_case_count = ARRAY_LEN(getter_cases);

/* Calls a getter on an output filled with a marker pattern: expects false and
 * every byte of the output unchanged. */
void expect_failed_read_untouched(bno055_t* h, const struct getter_case* g) {
    /* The largest record is the raw sensor data with 36 bytes, so 64 bytes hold each output. The
       whole buffer is compared, which also catches a write past the end of a smaller record such
       as the one-byte temperature. */
    unsigned char out[64], before[64];
    memset(out, 0xA5, sizeof out);
    memcpy(before, out, sizeof out);
    check_case = g->name;
    CHECK(!g->call(h, out));
    CHECK_BYTES_EQ(out, before, sizeof out);
    check_case = NULL;
}

/* ---- records and constants ---------------------------------------------- */

static void test_record_layout(void) {
    /* Pins the memory layout a compiled caller depends on: with other offsets it would read the
       wrong fields. The sizes build on each other: three 4-byte floats make a 12-byte vector, and
       three vectors make the 36 bytes of raw data. The member sizes are checked too, as offsets
       alone do not show the width of a field. */
    static const struct {
        const char* what;
        size_t actual, expected;
    } cases[] = {
        {"sizeof vector3", sizeof(bno055_vector3_t), 12},
        {"vector3.x", offsetof(bno055_vector3_t, x), 0},
        {"vector3.y", offsetof(bno055_vector3_t, y), 4},
        {"vector3.z", offsetof(bno055_vector3_t, z), 8},
        {"sizeof quaternion", sizeof(bno055_quaternion_t), 16},
        {"quaternion.w", offsetof(bno055_quaternion_t, w), 0},
        {"quaternion.x", offsetof(bno055_quaternion_t, x), 4},
        {"quaternion.y", offsetof(bno055_quaternion_t, y), 8},
        {"quaternion.z", offsetof(bno055_quaternion_t, z), 12},
        {"sizeof raw_sensor_data", sizeof(bno055_raw_sensor_data_t), 36},
        {"raw_sensor_data.accel", offsetof(bno055_raw_sensor_data_t, accel), 0},
        {"raw_sensor_data.mag", offsetof(bno055_raw_sensor_data_t, mag), 12},
        {"raw_sensor_data.gyro", offsetof(bno055_raw_sensor_data_t, gyro), 24},
        {"sizeof calibration_status", sizeof(bno055_calibration_status_t), 4},
        {"calibration_status.sys", offsetof(bno055_calibration_status_t, sys), 0},
        {"calibration_status.gyro", offsetof(bno055_calibration_status_t, gyro), 1},
        {"calibration_status.accel", offsetof(bno055_calibration_status_t, accel), 2},
        {"calibration_status.mag", offsetof(bno055_calibration_status_t, mag), 3},
        {"sizeof diagnostics", sizeof(bno055_diagnostics_t), 12},
        {"diagnostics.write_failures", offsetof(bno055_diagnostics_t, write_failures), 0},
        {"diagnostics.read_failures", offsetof(bno055_diagnostics_t, read_failures), 4},
        {"diagnostics.reconnect_attempts", offsetof(bno055_diagnostics_t, reconnect_attempts), 8},
        {"sizeof vector3.x", sizeof(((bno055_vector3_t*)0)->x), 4},
        {"sizeof calibration_status.sys", sizeof(((bno055_calibration_status_t*)0)->sys), 1},
        {"sizeof diagnostics.read_failures", sizeof(((bno055_diagnostics_t*)0)->read_failures), 4},
    };
    size_t i;
    for (i = 0; i < ARRAY_LEN(cases); ++i) {
        check_case = cases[i].what;
        CHECK_INT_EQ(cases[i].actual, cases[i].expected);
    }
    check_case = NULL;
}

static void test_opmode_values(void) {
    /* The expected values are literal numbers, so renumbering a constant fails here, although code
       that uses only the names would still compile. */
    static const struct {
        const char* name;
        int value, expected;
    } cases[] = {
        {"CONFIG", BNO055_OPMODE_CONFIG, 0x00},     {"ACCONLY", BNO055_OPMODE_ACCONLY, 0x01},
        {"MAGONLY", BNO055_OPMODE_MAGONLY, 0x02},   {"GYRONLY", BNO055_OPMODE_GYRONLY, 0x03},
        {"ACCMAG", BNO055_OPMODE_ACCMAG, 0x04},     {"ACCGYRO", BNO055_OPMODE_ACCGYRO, 0x05},
        {"MAGGYRO", BNO055_OPMODE_MAGGYRO, 0x06},   {"AMG", BNO055_OPMODE_AMG, 0x07},
        {"IMUPLUS", BNO055_OPMODE_IMUPLUS, 0x08},   {"COMPASS", BNO055_OPMODE_COMPASS, 0x09},
        {"M4G", BNO055_OPMODE_M4G, 0x0A},           {"NDOF", BNO055_OPMODE_NDOF, 0x0C},
        {"NDOF_FMC_OFF", BNO055_OPMODE_NDOF_FMC_OFF, 0x0B},
    };
    size_t i;
    for (i = 0; i < ARRAY_LEN(cases); ++i) {
        check_case = cases[i].name;
        CHECK_INT_EQ(cases[i].value, cases[i].expected);
    }
    check_case = NULL;
}

/* ---- null handle and null pointers ------------------------------------- */

static int callback_calls_never_expected = 0;
static void never_called(const bno055_raw_sensor_data_t* data, void* user_data) {
    (void)data;
    (void)user_data;
    /* The count is the evidence: test_null_handle expects it to be zero at its end. */
    ++callback_calls_never_expected;
}

/* Calls the interface without a handle and expects each function with a result to fail, leaving
   outputs, files and user data alone. The getters come from the shared table, so a getter added
   there is covered here as well. */
static void test_null_handle(void) {
    char path[256];
    size_t i;
    bno055_diagnostics_t diag, diag_before;
    int marker = 7;

    for (i = 0; i < getter_case_count; ++i) expect_failed_read_untouched(NULL, &getter_cases[i]);

    /* A non-zero pattern makes a refused call that still clears or fills the record visible. */
    memset(&diag, 0x5A, sizeof diag);
    memcpy(&diag_before, &diag, sizeof diag);
    CHECK(!bno055_get_diagnostics(NULL, &diag));
    CHECK_BYTES_EQ(&diag, &diag_before, sizeof diag);

    CHECK(!bno055_begin(NULL, BNO055_OPMODE_NDOF));
    CHECK(!bno055_reset(NULL));
    /* Zero is also BNO055_OPMODE_CONFIG, so the result alone does not tell a missing handle from a
       chip in configuration mode. */
    CHECK_INT_EQ(bno055_get_mode(NULL), 0);
    CHECK(!bno055_is_fully_calibrated(NULL));

    scratch_path(path, sizeof path, "null-handle.cal");
    CHECK(!bno055_save_calibration_file(NULL, path));
    /* A refused save must not leave an empty file behind, so the result alone is not enough. */
    CHECK(!file_exists(path));
    CHECK(!bno055_load_calibration_file(NULL, path));
    CHECK(!bno055_save_calibration_file(NULL, NULL));
    CHECK(!bno055_load_calibration_file(NULL, NULL));

    CHECK(!bno055_start_interrupt_driven_reading(NULL, 17, never_called, &marker));
    CHECK(!bno055_start_interrupt_driven_reading(NULL, 17, NULL, NULL));

    /* The functions without a result only have to return. */
    bno055_set_mode(NULL, BNO055_OPMODE_CONFIG);
    bno055_set_ext_crystal_use(NULL, true);
    bno055_enter_suspend_mode(NULL);
    bno055_enter_normal_mode(NULL);
    bno055_enable_auto_calibration(NULL, path);
    bno055_enable_auto_calibration(NULL, NULL);
    bno055_disable_auto_calibration(NULL);
    bno055_stop_interrupt_driven_reading(NULL);
    bno055_destroy(NULL);

    /* Gives a reader thread started by mistake time to call back before the counter and the marker
       are checked. */
    sleep_ms(50);
    CHECK_INT_EQ(callback_calls_never_expected, 0);
    CHECK_INT_EQ(marker, 7);
}

/* A valid handle whose bus is never opened: a null output must fail before
 * any bus traffic, so the diagnostics stay at zero. */
static void test_null_outputs(void) {
    size_t i;
    bno055_diagnostics_t diag;
    /* Creation succeeds although the path cannot exist, because the bus is not opened at this
       point. */
    bno055_t* h = bno055_create_i2c(0x28, "/nonexistent/velorin-null-outputs");
    CHECK(h != NULL);
    if (h == NULL) return;

    for (i = 0; i < getter_case_count; ++i) {
        check_case = getter_cases[i].name;
        CHECK(!getter_cases[i].call(h, NULL));
    }
    check_case = NULL;
    CHECK(!bno055_get_diagnostics(h, NULL));
    CHECK(!bno055_save_calibration_file(h, NULL));
    CHECK(!bno055_load_calibration_file(h, NULL));
    bno055_enable_auto_calibration(h, NULL);
    /* Here the handle is valid and only the callback is missing, so the refusal must come from the
       callback check. */
    CHECK(!bno055_start_interrupt_driven_reading(h, 5, NULL, NULL));

    CHECK(bno055_get_diagnostics(h, &diag));
    CHECK_INT_EQ(diag.read_failures, 0);
    CHECK_INT_EQ(diag.write_failures, 0);
    CHECK_INT_EQ(diag.reconnect_attempts, 0);
    bno055_destroy(h);
}

/* ---- creators ------------------------------------------------------------ */

static void test_create_i2c(void) {
    static const struct {
        const char* name;
        uint8_t address;
        const char* device;
    } cases[] = {
        {"null device", 0x28, NULL},
        {"alternate address", 0x29, "/dev/i2c-1"},
        {"missing node", 0x28, "/nonexistent/velorin-i2c-7"},
        {"empty path", 0x28, ""},
        {"relative path", 0x28, "velorin-relative-bus"},
        {"general call address", 0x00, "/nonexistent/velorin-i2c-0"},
        {"top address", 0xFF, "/nonexistent/velorin-i2c-0"},
    };
    size_t i;
    /* Each row expects a handle: a missing path, an empty one or an address outside the 7-bit
       range is not refused at creation. The descriptors are counted anew for each row, so a leak
       is reported under the row that caused it. */
    for (i = 0; i < ARRAY_LEN(cases); ++i) {
        int fds_before = count_open_fds();
        bno055_t* h;
        bno055_diagnostics_t diag;
        check_case = cases[i].name;
        h = bno055_create_i2c(cases[i].address, cases[i].device);
        CHECK(h != NULL);
        CHECK_INT_EQ(count_open_fds(), fds_before); /* creating opens nothing */
        CHECK(bno055_get_diagnostics(h, &diag));
        /* The counters only count upward from zero, so a zero sum stands for three zero counters. */
        CHECK_INT_EQ(diag.read_failures + diag.write_failures + diag.reconnect_attempts, 0);
        bno055_destroy(h);
        CHECK_INT_EQ(count_open_fds(), fds_before);
    }
    check_case = NULL;
}

static void test_create_uart(void) {
    static const struct {
        const char* name;
        const char* port;
        int baud;
    } cases[] = {
        {"null port", NULL, 115200},
        {"null port, zero baud", NULL, 0},
        {"unusual baud", "/nonexistent/velorin-tty", 12345},
        {"slow baud", "/nonexistent/velorin-tty", 9600},
        {"negative baud", "/nonexistent/velorin-tty", -1},
        {"largest baud", "/nonexistent/velorin-tty", INT_MAX},
        {"empty port", "", 115200},
    };
    size_t i;
    /* As with I2C, a null port and baud rates such as 0, -1 and INT_MAX are accepted at creation,
       and neither creating nor destroying may change the number of open descriptors. */
    for (i = 0; i < ARRAY_LEN(cases); ++i) {
        int fds_before = count_open_fds();
        bno055_t* h;
        check_case = cases[i].name;
        h = bno055_create_uart(cases[i].port, cases[i].baud);
        CHECK(h != NULL);
        CHECK_INT_EQ(count_open_fds(), fds_before);
        bno055_destroy(h);
    }
    check_case = NULL;
}

/* ---- quaternion to Euler angles ------------------------------------------ */

static void test_to_euler_degrees(void) {
    /* A turn by angle a has w = cos(a/2) and sin(a/2) on its axis: -30 about z gives 0.9659 and
       -0.2588. Yaw is expected from 0 up to 360, so that turn reads 330. The last two rows are not
       normalised: 2(wy - xz) is 2 or -2, which must be limited to a pitch of 90 or -90, while 1 -
       2(x² + y²) = -1 puts roll at 180, and yaw likewise. */
    static const struct {
        const char* name;
        bno055_quaternion_t q;
        float roll, pitch, yaw, tol;
    } cases[] = {
        {"identity", {1.0f, 0.0f, 0.0f, 0.0f}, 0.0f, 0.0f, 0.0f, 0.0f},
        {"-90 about z", {0.70710677f, 0.0f, 0.0f, -0.70710677f}, 0.0f, 0.0f, 270.0f, 1e-3f},
        {"-30 about z", {0.96592583f, 0.0f, 0.0f, -0.25881905f}, 0.0f, 0.0f, 330.0f, 1e-3f},
        {"+30 about y", {0.96592583f, 0.0f, 0.25881905f, 0.0f}, 0.0f, 30.0f, 0.0f, 1e-3f},
        {"+90 about x", {0.70710677f, 0.70710677f, 0.0f, 0.0f}, 90.0f, 0.0f, 0.0f, 1e-3f},
        {"+45 about z", {0.92387953f, 0.0f, 0.0f, 0.38268343f}, 0.0f, 0.0f, 45.0f, 1e-3f},
        {"non-unit w=1 y=1", {1.0f, 0.0f, 1.0f, 0.0f}, 180.0f, 90.0f, 180.0f, 1e-3f},
        {"non-unit w=1 y=-1", {1.0f, 0.0f, -1.0f, 0.0f}, 180.0f, -90.0f, 180.0f, 1e-3f},
    };
    size_t i;
    bno055_vector3_t e;
    bno055_quaternion_t nan_q = {1.0f, 0.0f, 0.0f, 0.0f};

    for (i = 0; i < ARRAY_LEN(cases); ++i) {
        check_case = cases[i].name;
        e = bno055_to_euler_degrees(&cases[i].q);
        CHECK_NEAR(e.x, cases[i].roll, cases[i].tol);
        CHECK_NEAR(e.y, cases[i].pitch, cases[i].tol);
        CHECK_NEAR(e.z, cases[i].yaw, cases[i].tol);
    }
    /* The pitch limit is exact when |2(wy - xz)| reaches 1. */
    check_case = "pitch limit";
    /* Indices 6 and 7 are the two non-unit rows; a row inserted before them would shift these
       checks to other quaternions. */
    CHECK(bno055_to_euler_degrees(&cases[6].q).y == 90.0f);
    CHECK(bno055_to_euler_degrees(&cases[7].q).y == -90.0f);

    check_case = "null quaternion";
    e = bno055_to_euler_degrees(NULL);
    /* A null quaternion gives the same zero angles as the identity, so a caller cannot tell the
       two apart by the result. */
    CHECK(e.x == 0.0f && e.y == 0.0f && e.z == 0.0f);

    check_case = "NaN field";
    nan_q.x = (float)NAN;
    e = bno055_to_euler_degrees(&nan_q);
    /* The NaN has to come through to the roll; a limit or comparison that turned it into an
       ordinary angle would hide bad input. */
    CHECK(isnan(e.x));
    check_case = NULL;
}

/* ---- a bus node that cannot be opened -------------------------------------- */

static void test_unopenable_bus(void) {
    /* A calibration file holds exactly these 22 bytes. The short file below is written with 21,
       the nearest length that must be refused. */
    static const unsigned char offsets[22] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                              12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
    char saved[256], good[256], short_file[256];
    bno055_diagnostics_t diag;
    size_t i;
    bno055_t* h = bno055_create_i2c(0x28, "/nonexistent/velorin-unopenable");
    CHECK(h != NULL);
    if (h == NULL) return;

    CHECK(!bno055_begin(h, BNO055_OPMODE_NDOF));
    for (i = 0; i < getter_case_count; ++i) expect_failed_read_untouched(h, &getter_cases[i]);
    CHECK(!bno055_is_fully_calibrated(h));
    CHECK_INT_EQ(bno055_get_mode(h), 0); /* a failure reads as CONFIG */

    CHECK(bno055_get_diagnostics(h, &diag));
    /* Unlike calls refused for a null output, these reads had valid arguments and failed at the
       bus, so they have to be counted. */
    CHECK(diag.read_failures > 0);

    /* Saving needs the chip's offsets: no file is created without them. */
    scratch_path(saved, sizeof saved, "unopenable.cal");
    CHECK(!bno055_save_calibration_file(h, saved));
    CHECK(!file_exists(saved));

    /* A missing or short file is refused before the chip is needed. */
    scratch_path(good, sizeof good, "unopenable-good.cal");
    scratch_path(short_file, sizeof short_file, "unopenable-short.cal");
    CHECK(write_file(good, offsets, sizeof offsets));
    CHECK(write_file(short_file, offsets, sizeof offsets - 1));
    CHECK(!bno055_load_calibration_file(h, short_file));
    CHECK(!bno055_load_calibration_file(h, "/nonexistent/velorin.cal"));

    /* Configuration calls swallow their failures. */
    bno055_set_mode(h, BNO055_OPMODE_NDOF);
    bno055_set_ext_crystal_use(h, false);
    /* The file has a valid length, so the failure that has to be swallowed here comes from the
       bus, not from the file. */
    bno055_enable_auto_calibration(h, good);
    bno055_disable_auto_calibration(h);
    bno055_destroy(h);
}

/* ---- mode arguments that are no mode -------------------------------------- */

static void test_mode_out_of_range(void) {
    /* Several values look valid once cut down: 0x10C keeps 0x0C (NDOF) in its low byte, 256 keeps
       0x00 (CONFIG), and 0x8C has 0x0C in its low four bits. The range must be checked on the full
       int before any narrowing. 0x0D is the first value above the highest mode. */
    static const int modes[] = {-1, 256, 0x10C, INT_MIN, INT_MAX, 0x0D, 0x0F, 0x8C, 0xFF};
    size_t i;
    bno055_diagnostics_t diag;
    bno055_t* h = bno055_create_i2c(0x28, "/nonexistent/velorin-mode-range");
    CHECK(h != NULL);
    if (h == NULL) return;
    for (i = 0; i < ARRAY_LEN(modes); ++i) {
        CHECK(!bno055_begin(h, modes[i]));
        CHECK(!bno055_attach_or_begin(h, modes[i]));
        /* This call returns nothing, so only the counters read after the loop can show that it was
           refused. */
        bno055_set_mode(h, modes[i]);
    }
    /* Refused before any bus traffic. */
    CHECK(bno055_get_diagnostics(h, &diag));
    CHECK_INT_EQ(diag.write_failures + diag.read_failures + diag.reconnect_attempts, 0);
    bno055_destroy(h);
}

/* ---- main ------------------------------------------------------------------ */

/* The library's version is the one the header was written for. */
static void test_version(void) {
    char expected[32];
    /* The macros are fixed when this test is compiled, while bno055_version() answers from the
       linked library, so a header and library from different versions disagree here. */
    snprintf(expected, sizeof expected, "%d.%d.%d", VELORIN_VERSION_MAJOR, VELORIN_VERSION_MINOR,
             VELORIN_VERSION_PATCH);
    CHECK(bno055_version() != NULL);
    CHECK(strcmp(bno055_version(), expected) == 0);
}

static const struct test_group offline_groups[] = {
    {"version", test_version},
    {"record_layout", test_record_layout},
    {"opmode_values", test_opmode_values},
    {"null_handle", test_null_handle},
    {"null_outputs", test_null_outputs},
    {"create_i2c", test_create_i2c},
    {"create_uart", test_create_uart},
    {"to_euler_degrees", test_to_euler_degrees},
    {"mode_out_of_range", test_mode_out_of_range},
    {"unopenable_bus", test_unopenable_bus},
};

static bool selected(const char* name, int argc, char** argv) {
    int i;
    /* Without arguments each group is selected. Otherwise names must match in full; an unknown
       name is ignored as long as another one matches, and main reports an error only if nothing
       ran. */
    if (argc < 2) return true;
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], name) == 0) return true;
    }
    return false;
}

static int run_groups(const struct test_group* groups, size_t n, int argc, char** argv) {
    size_t i;
    int ran = 0;
    for (i = 0; i < n; ++i) {
        /* The failure count is global, so the group's own result is the difference: with 3
           failures before and 3 after, it passed. Groups run in table order, whatever the order of
           the arguments. */
        int failures_before = check_failures;
        if (!selected(groups[i].name, argc, argv)) continue;
        check_group = groups[i].name;
        groups[i].run();
        printf("[%s] %s\n", check_failures == failures_before ? "  OK  " : " FAIL ",
               groups[i].name);
        /* Flushed after each group so that the line is already out if a later group crashes, and
           keeps its place among the failure messages on stderr. */
        fflush(stdout);
        ++ran;
    }
    return ran;
}

/* Names every group, also those that need the virtual chip, one a line, then
 * their number. */
static int list_groups(void) {
    size_t i;
    /* Counts both tables whether or not the shim is loaded, so the list is the same in either
       case. */
    size_t n = ARRAY_LEN(offline_groups) + sim_group_count;
    for (i = 0; i < ARRAY_LEN(offline_groups); ++i) printf("%s\n", offline_groups[i].name);
    for (i = 0; i < sim_group_count; ++i) printf("%s\n", sim_groups[i].name);
    printf("%zu groups\n", n);
    return 0;
}

int main(int argc, char** argv) {
    int ran;
    /* Handled before any setup, so listing creates no scratch directory. Next to other arguments
       "--list" is treated as a group name. */
    if (argc == 2 && strcmp(argv[1], "--list") == 0) return list_groups();
    /* Bring-up locks of this process's private virtual chips stay among its
     * own devices: test programs running at once share no chip. */
    if (getenv("VELORIN_LOCK_DIR") == NULL) setenv("VELORIN_LOCK_DIR", scratch_dir(), 1);
    /* Must follow the setenv above, so that the groups already see the lock directory. */
    ran = run_groups(offline_groups, ARRAY_LEN(offline_groups), argc, argv);
    if (sim_available()) {
        ran += run_groups(sim_groups, sim_group_count, argc, argv);
    } else if (getenv("VELORIN_C_TEST_REQUIRE_SIM") != NULL) {
        /* With this variable set, a missing shim fails the run even when the offline groups all
           passed, instead of skipping the chip groups unnoticed. */
        fprintf(stderr, "the virtual chip is required but the shim does not serve a bus\n");
        return 1;
    } else {
        printf("virtual chip not preloaded: chip groups skipped\n");
    }
    /* Also reached when the only groups named need the chip and it is not preloaded. */
    if (ran == 0) {
        fprintf(stderr, "no test group matched\n");
        return 2;
    }
    /* Comes after the last group because the lock directory may be the scratch directory itself. */
    remove_scratch_dir();
    printf("%d checks, %d failed\n", check_count, check_failures);
    /* Exit status 0 means that no check failed, 1 a failed check or a required chip that is
       absent, and 2 that no group ran or the scratch directory could not be made. */
    return check_failures == 0 ? 0 : 1;
}
