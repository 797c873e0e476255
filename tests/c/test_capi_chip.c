/* Groups of the C test that run against the virtual chip: through the
 * preloaded i2c-dev/sysfs GPIO shim, and through the UART pseudo-terminal. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdlib.h>
#include <errno.h>
#include <string.h>
#include <time.h>

#include "check.h"
#include "test_capi.h"

#ifdef VELORIN_C_TEST_WITH_SIM

#include "sim/capi/sim_c.h"

/* The calibration offsets are one contiguous block of 22 registers, 0x55 to 0x6A, on page 0. A
   calibration file holds the same 22 bytes in the same order, so the two can be compared byte for
   byte. */
#define OFFSETS_FIRST 0x55
#define OFFSETS_LEN 22
#define REG_OPR_MODE 0x3D
#define REG_PWR_MODE 0x3E
#define PWR_MODE_SUSPEND 0x02
/* A page 1 register number. Page 0 has its own register at the same number, so each lookup in the
   chip names the page as a separate argument. */
#define PAGE1_ACC_CONFIG 0x08

/* Pins of the shim's sysfs GPIO tree used by the reader groups. */
#define IRQ_PIN 17
#define IRQ_OTHER_PIN 27

/* The first bus node the shim serves (VELORIN_SIM_I2C, its entries separated
 * by ',' or ':'), or NULL. */
static const char* bus(void) {
    /* An empty first byte means the path is not known yet. Only a good result is kept: after a
       failure the next call looks at the environment again. The returned pointer refers to this
       buffer, so callers neither free nor change it. */
    static char path[256];
    if (path[0] == '\0') {
        const char* list = getenv("VELORIN_SIM_I2C");
        /* The length of the first entry, without its separator: "/dev/i2c-1:/dev/i2c-7" gives 10.
           An unset variable or an empty first entry gives 0. A length of 256 or more is refused
           because the terminator would no longer fit. */
        size_t len = list != NULL ? strcspn(list, ",:") : 0;
        if (len == 0 || len >= sizeof path) return NULL;
        memcpy(path, list, len);
        path[len] = '\0';
    }
    return path;
}

/* The shim's chip on that node, found once (the handle is kept for the
 * program's life). */
static velorin_sim_chip* chip(void) {
    /* A lookup that finds nothing leaves this null, so it is tried again on the next call. Groups
       share this one chip, so whatever a group changes on it, such as presence or planted faults,
       is still there for the next group. */
    static velorin_sim_chip* found;
    if (found == NULL && bus() != NULL) found = velorin_sim_i2c_find(bus(), 0x28);
    return found;
}

/* The preload test comes first, so the chip is looked up only when the shim is active. The groups
   pass chip() on without testing it for null, so they may run only after this has returned true. */
bool sim_available(void) { return velorin_sim_preload_active() && chip() != NULL; }

/* A handle on the shim's bus, brought up in `mode`; NULL (and a failed check)
 * when that does not work. */
static bno055_t* started_handle(int mode) {
    /* A null return means that creation failed. A begin that fails is recorded by its check, and
       the handle is still returned. The caller owns the handle and destroys it. */
    bno055_t* h = bno055_create_i2c(0x28, bus());
    CHECK(h != NULL);
    if (h == NULL) return NULL;
    CHECK(bno055_begin(h, mode));
    return h;
}

/* Takes the bytes from the chip model itself, not through the driver, so that a mistake in the
   driver's own register access cannot hide behind the comparison. */
static void read_offsets(unsigned char out[OFFSETS_LEN]) {
    int i;
    for (i = 0; i < OFFSETS_LEN; ++i) {
        out[i] = velorin_sim_chip_get_register(chip(), 0, (uint8_t)(OFFSETS_FIRST + i));
    }
}

/* Plants the bytes directly in the chip model. A test can thus give the chip known offsets without
   relying on the driver's load function. */
static void store_offsets(const unsigned char bytes[OFFSETS_LEN]) {
    int i;
    for (i = 0; i < OFFSETS_LEN; ++i) {
        velorin_sim_chip_set_register(chip(), 0, (uint8_t)(OFFSETS_FIRST + i), bytes[i]);
    }
}

/* ---- bring-up and modes ----------------------------------------------------- */

static void test_bring_up_and_modes(void) {
    int resets_before;
    bno055_t* h = bno055_create_i2c(0x28, bus());
    CHECK(h != NULL);
    if (h == NULL) return;

    /* The reset counter runs on for the life of the shared chip, so tests compare it with a value
       taken just before the call, not with a fixed number. */
    resets_before = velorin_sim_chip_reset_count(chip());
    CHECK(bno055_begin(h, BNO055_OPMODE_NDOF));
    CHECK_INT_EQ(velorin_sim_chip_reset_count(chip()), resets_before + 1);
    CHECK_INT_EQ(bno055_get_mode(h), BNO055_OPMODE_NDOF);
    CHECK_INT_EQ(velorin_sim_chip_get_register(chip(), 0, REG_OPR_MODE), BNO055_OPMODE_NDOF);

    {
        /* CONFIG stands before the last entry so that the walk both enters and leaves it. NDOF
           must stay last: the checks on reserved values below expect to find it in the mode
           register. */
        static const int modes[] = {BNO055_OPMODE_ACCONLY, BNO055_OPMODE_AMG, BNO055_OPMODE_IMUPLUS,
                                    BNO055_OPMODE_COMPASS, BNO055_OPMODE_NDOF_FMC_OFF,
                                    BNO055_OPMODE_CONFIG, BNO055_OPMODE_NDOF};
        size_t i;
        for (i = 0; i < ARRAY_LEN(modes); ++i) {
            bno055_set_mode(h, modes[i]);
            CHECK_INT_EQ(bno055_get_mode(h), modes[i]);
        }
    }

    /* Values that are no mode: nothing written, nothing kept for a recovery. */
    {
        /* 0x8C has NDOF, 0x0C, in its low four bits. A driver that masked the value before
           checking it would accept it, so this entry shows that the whole value is checked. */
        static const int reserved[] = {0x0D, 0x0F, 0x8C};
        size_t i;
        resets_before = velorin_sim_chip_reset_count(chip());
        for (i = 0; i < ARRAY_LEN(reserved); ++i) {
            CHECK(!bno055_begin(h, reserved[i]));
            bno055_set_mode(h, reserved[i]);
            CHECK_INT_EQ(velorin_sim_chip_get_register(chip(), 0, REG_OPR_MODE), BNO055_OPMODE_NDOF);
        }
        CHECK_INT_EQ(velorin_sim_chip_reset_count(chip()), resets_before);
        /* The reset brings the chip up again in the mode the handle remembers. Had one of the
           refused values been remembered, it would show here as a mode other than NDOF. */
        CHECK(bno055_reset(h));
        CHECK_INT_EQ(bno055_get_mode(h), BNO055_OPMODE_NDOF);
    }

    /* The start call on a chip that runs: attached, not reset. */
    {
        bno055_t* other = bno055_create_i2c(0x28, bus());
        CHECK(other != NULL);
        if (other != NULL) {
            resets_before = velorin_sim_chip_reset_count(chip());
            CHECK(bno055_attach_or_begin(other, BNO055_OPMODE_NDOF));
            CHECK_INT_EQ(velorin_sim_chip_reset_count(chip()), resets_before);
            CHECK_INT_EQ(bno055_get_mode(other), BNO055_OPMODE_NDOF);
            bno055_destroy(other);
        }
    }

    /* The clock source is checked on the chip itself. The mode check after it shows that switching
       the clock gives the chip back in the mode it was in. */
    bno055_set_ext_crystal_use(h, true);
    CHECK(velorin_sim_chip_external_crystal(chip()));
    CHECK_INT_EQ(bno055_get_mode(h), BNO055_OPMODE_NDOF);
    bno055_set_ext_crystal_use(h, false);
    CHECK(!velorin_sim_chip_external_crystal(chip()));

    /* While suspended the chip reports CONFIG. Returning to normal power must bring NDOF back, so
       the driver has to remember the mode from before the suspend. */
    bno055_enter_suspend_mode(h);
    CHECK_INT_EQ(velorin_sim_chip_get_register(chip(), 0, REG_PWR_MODE), PWR_MODE_SUSPEND);
    CHECK_INT_EQ(bno055_get_mode(h), BNO055_OPMODE_CONFIG);
    bno055_enter_normal_mode(h);
    CHECK_INT_EQ(velorin_sim_chip_get_register(chip(), 0, REG_PWR_MODE), 0);
    CHECK_INT_EQ(bno055_get_mode(h), BNO055_OPMODE_NDOF);

    /* reset repeats the bring-up in the mode last set */
    bno055_set_mode(h, BNO055_OPMODE_AMG);
    resets_before = velorin_sim_chip_reset_count(chip());
    CHECK(bno055_reset(h));
    CHECK_INT_EQ(velorin_sim_chip_reset_count(chip()), resets_before + 1);
    CHECK_INT_EQ(bno055_get_mode(h), BNO055_OPMODE_AMG);
    /* 0x1D is 1 | (7 << 2): range code 1 in the low two bits and bandwidth code 7 above them. It
       shows that the reset repeated the AMG sensor set-up as well as the mode. */
    CHECK_INT_EQ(velorin_sim_chip_get_register(chip(), 1, PAGE1_ACC_CONFIG), 0x1D);
    bno055_destroy(h);
}

/* 0 is both CONFIG and "could not read": the two look the same. */
static void test_get_mode_ambiguity(void) {
    bno055_t* h = started_handle(BNO055_OPMODE_CONFIG);
    if (h == NULL) return;
    CHECK_INT_EQ(bno055_get_mode(h), 0);
    /* The chip goes silent here, and the answer stays the same as for a real CONFIG mode. Presence
       is a state of the shared chip, so it must be switched back on before the group ends. */
    velorin_sim_chip_set_present(chip(), false);
    CHECK_INT_EQ(bno055_get_mode(h), 0);
    velorin_sim_chip_set_present(chip(), true);
    bno055_set_mode(h, BNO055_OPMODE_NDOF);
    CHECK_INT_EQ(bno055_get_mode(h), BNO055_OPMODE_NDOF);
    /* The last mode set is now NDOF, yet the answer is 0. The value therefore comes from a read of
       the chip and not from the mode the handle remembers. */
    velorin_sim_chip_set_present(chip(), false);
    CHECK_INT_EQ(bno055_get_mode(h), 0);
    velorin_sim_chip_set_present(chip(), true);
    bno055_destroy(h);
}

/* ---- readings ----------------------------------------------------------------- */

#define PI_F 3.14159265f
/* The tolerance is relative with a floor of 1e-5, which keeps it usable for an expected 0. At
   -2048 it is about 0.02, still well below one magnetometer count of 0.0625, so an error of a
   single count is caught. */
#define TOL 1e-5

/* Labels the three checks with `name` and clears the label before returning. A caller with more
   checks of the same case must set check_case again afterwards, as test_uart does. */
static void check_vector(const char* name, const bno055_vector3_t* v, double x, double y,
                         double z) {
    check_case = name;
    CHECK_NEAR(v->x, x, TOL * (1.0 + fabs(x)));
    CHECK_NEAR(v->y, y, TOL * (1.0 + fabs(y)));
    CHECK_NEAR(v->z, z, TOL * (1.0 + fabs(z)));
    check_case = NULL;
}

static void test_reads(void) {
    static const struct {
        const char* name;
        int output;
        /* Acceleration has 100 counts per unit, so 981 gives 9.81. The magnetometer has 16, so
           32767 gives 2047.9375. The gyroscope has 16 per degree per second, so 2880 is 180
           degrees per second, or pi in radians. The -32768 entries cover the lowest 16-bit value. */
        int16_t a, b, c;                 /* counts in register order */
        bool (*get)(bno055_t*, bno055_vector3_t*);
        /* Euler angles change places on the way out. The chip's 5760, 160, -320 are 360, 10 and
           -20 degrees; the driver returns 10, -20 and 360 degrees in radians, with the heading
           last. */
        double x, y, z;                  /* expected, in driver units */
    } cases[] = {
        {"accelerometer", VELORIN_SIM_ACCEL, 981, -1, -32768, bno055_get_accelerometer, 9.8099995, -0.01,
         -327.68},
        {"magnetometer", VELORIN_SIM_MAG, 16, -32768, 32767, bno055_get_magnetometer, 1.0, -2048.0,
         2047.9375},
        {"gyroscope", VELORIN_SIM_GYRO, 16, -32, 2880, bno055_get_gyroscope, PI_F / 180.0, -PI_F / 90.0,
         PI_F},
        /* heading, roll, pitch in the chip; x roll, y pitch, z heading out */
        {"euler angles", VELORIN_SIM_EULER, 5760, 160, -320, bno055_get_euler_angles, PI_F / 18.0,
         -PI_F / 9.0, 6.2831855},
        {"linear acceleration", VELORIN_SIM_LINEAR_ACCEL, 100, 200, -300, bno055_get_linear_acceleration,
         1.0, 2.0, -3.0},
        {"gravity", VELORIN_SIM_GRAVITY, 0, 0, 981, bno055_get_gravity, 0.0, 0.0, 9.8099995},
    };
    size_t i;
    bno055_vector3_t v;
    bno055_quaternion_t q;
    bno055_raw_sensor_data_t raw;
    int8_t temp = 0;
    bno055_t* h = started_handle(BNO055_OPMODE_NDOF);
    if (h == NULL) return;

    /* All six outputs are loaded before the first read. Since their values differ, a getter that
       reads another output's registers returns numbers that do not match its row. */
    for (i = 0; i < ARRAY_LEN(cases); ++i) {
        velorin_sim_chip_set_vector(chip(), cases[i].output, cases[i].a, cases[i].b, cases[i].c);
    }
    for (i = 0; i < ARRAY_LEN(cases); ++i) {
        /* Clears what the previous getter left. Every row expects at least one value other than
           zero, so a getter that reports success without writing its output still fails the
           checks. */
        memset(&v, 0, sizeof v);
        check_case = cases[i].name;
        CHECK(cases[i].get(h, &v));
        check_vector(cases[i].name, &v, cases[i].x, cases[i].y, cases[i].z);
    }

    /* A quaternion has 16384 counts per unit, stored in the order w, x, y, z: -8192 gives -0.5 and
       4096 gives 0.25. */
    velorin_sim_chip_set_quaternion(chip(), 16384, -8192, 0, 4096);
    check_case = "quaternion";
    CHECK(bno055_get_quaternion(h, &q));
    CHECK_NEAR(q.w, 1.0, TOL);
    CHECK_NEAR(q.x, -0.5, TOL);
    CHECK_NEAR(q.y, 0.0, TOL);
    CHECK_NEAR(q.z, 0.25, TOL);

    check_case = "temperature";
    /* A negative temperature tests the sign: the byte for -25 would read as 231 if it were taken
       as unsigned. */
    velorin_sim_chip_set_temperature(chip(), -25);
    CHECK(bno055_get_temperature(h, &temp));
    CHECK_INT_EQ(temp, -25);
    velorin_sim_chip_set_temperature(chip(), 25);
    CHECK(bno055_get_temperature(h, &temp));
    CHECK_INT_EQ(temp, 25);
    check_case = NULL;

    check_case = "raw sensor data";
    memset(&raw, 0, sizeof raw);
    CHECK(bno055_get_raw_sensor_data(h, &raw));
    /* The combined read must give the same numbers as the single getters. It uses rows 0, 1 and 2
       of the table as accelerometer, magnetometer and gyroscope, so those rows must keep their
       places. */
    check_vector("raw accel", &raw.accel, cases[0].x, cases[0].y, cases[0].z);
    check_vector("raw mag", &raw.mag, cases[1].x, cases[1].y, cases[1].z);
    check_vector("raw gyro", &raw.gyro, cases[2].x, cases[2].y, cases[2].z);

    /* A chip that stops answering: every getter fails and leaves its output
     * as it was. */
    velorin_sim_chip_set_present(chip(), false);
    for (i = 0; i < getter_case_count; ++i) expect_failed_read_untouched(h, &getter_cases[i]);
    /* This call has no separate way to report a failed read, so a chip that does not answer counts
       as not fully calibrated. */
    CHECK(!bno055_is_fully_calibrated(h));
    velorin_sim_chip_set_present(chip(), true);

    /* A transient fault is absorbed by the retries. */
    velorin_sim_chip_fail_next(chip(), 2);
    memset(&v, 0, sizeof v);
    CHECK(bno055_get_accelerometer(h, &v));
    check_vector("accelerometer after two failed attempts", &v, cases[0].x, cases[0].y, cases[0].z);
    bno055_destroy(h);
}

/* A second address on the bus with no chip behind it: the bus opens, every
 * transfer fails. */
static void test_no_chip_at_address(void) {
    size_t i;
    bno055_t* h = bno055_create_i2c(0x29, bus());
    CHECK(h != NULL);
    if (h == NULL) return;
    for (i = 0; i < getter_case_count; ++i) {
        /* Getters whose failed read runs the full recovery are left out here. test_reads covers
           them, with a chip that has stopped answering. */
        if (!getter_cases[i].single_register) expect_failed_read_untouched(h, &getter_cases[i]);
    }
    bno055_destroy(h);
}

/* Attaching keeps what an earlier handle set; the reasons of failures. */
static void test_attach_and_error_reasons(void) {
    int sys_errno = -1;
    uint8_t id = 0xFF;
    bno055_t* first = started_handle(BNO055_OPMODE_AMG);
    bno055_t* second;
    bno055_t* absent;
    if (first == NULL) return;
    /* The first handle is gone before the second exists, so the AMG mode found below can only have
       come from the chip and not from state shared between handles. */
    bno055_destroy(first);
    second = bno055_create_i2c(0x28, bus());
    CHECK(bno055_attach(second));
    CHECK_INT_EQ(velorin_sim_chip_get_register(chip(), 0, 0x3D), BNO055_OPMODE_AMG); /* no reset, mode kept */
    CHECK_INT_EQ(bno055_last_error(second, &sys_errno, &id), BNO055_ERROR_NONE);
    bno055_destroy(second);

    absent = bno055_create_i2c(0x29, bus());
    CHECK(!bno055_attach(absent));
    /* The driver's reason and the system's error number are reported separately, and an output the
       caller does not want may be null. */
    CHECK_INT_EQ(bno055_last_error(absent, &sys_errno, NULL), BNO055_ERROR_NO_ACKNOWLEDGE);
    CHECK_INT_EQ(sys_errno, EREMOTEIO);
    CHECK(strcmp(bno055_error_text(BNO055_ERROR_NO_ACKNOWLEDGE), "no acknowledge from the address") == 0);
    bno055_destroy(absent);

    /* /dev/null opens without trouble but is no I2C bus. This separates a node of the wrong kind
       from a node that is missing and from a chip that does not acknowledge. */
    absent = bno055_create_i2c(0x28, "/dev/null");
    CHECK(!bno055_attach(absent));
    CHECK_INT_EQ(bno055_last_error(absent, NULL, NULL), BNO055_ERROR_NOT_I2C_ADAPTER);
    bno055_destroy(absent);

    CHECK(!bno055_attach(NULL));
    /* sys_errno still holds EREMOTEIO from the absent chip. The 0 checked next shows that the call
       writes its output even for a null handle. */
    CHECK_INT_EQ(bno055_last_error(NULL, &sys_errno, &id), BNO055_ERROR_NONE);
    CHECK_INT_EQ(sys_errno, 0);
    /* Codes below and above the known range both give a usable string, so callers can print the
       text without checking the code first. */
    CHECK(strcmp(bno055_error_text(-1), "unknown") == 0);
    CHECK(strcmp(bno055_error_text(99), "unknown") == 0);
}

/* ---- calibration ----------------------------------------------------------- */

static void test_calibration_status(void) {
    static const struct {
        /* The status byte holds four fields of two bits, from the top: system, gyroscope,
           accelerometer, magnetometer. 0xE4 is 11 10 01 00 in binary and gives 3, 2, 1, 0. Full
           calibration needs 3 in all four, so 0xFE, with 2 in the last field, does not count. */
        uint8_t reg;
        uint8_t sys, gyro, accel, mag;
        bool full;
    } cases[] = {
        {0xFF, 3, 3, 3, 3, true},  {0xFC, 3, 3, 3, 0, false}, {0x3F, 0, 3, 3, 3, false},
        {0x00, 0, 0, 0, 0, false}, {0xE4, 3, 2, 1, 0, false}, {0xFE, 3, 3, 3, 2, false},
    };
    size_t i;
    bno055_t* h = started_handle(BNO055_OPMODE_NDOF);
    if (h == NULL) return;
    for (i = 0; i < ARRAY_LEN(cases); ++i) {
        char name[32];
        bno055_calibration_status_t s;
        snprintf(name, sizeof name, "CALIB_STAT 0x%02X", cases[i].reg);
        /* check_case only borrows this buffer, so it is set again on every pass and cleared after
           the loop. */
        check_case = name;
        velorin_sim_chip_set_calib_stat(chip(), cases[i].reg);
        /* The fill makes a field that the getter leaves unwritten show up as a wrong value instead
           of a plausible 0. */
        memset(&s, 0xA5, sizeof s);
        CHECK(bno055_get_calibration_status(h, &s));
        CHECK_INT_EQ(s.sys, cases[i].sys);
        CHECK_INT_EQ(s.gyro, cases[i].gyro);
        CHECK_INT_EQ(s.accel, cases[i].accel);
        CHECK_INT_EQ(s.mag, cases[i].mag);
        CHECK_INT_EQ(bno055_is_fully_calibrated(h), cases[i].full);
    }
    check_case = NULL;
    bno055_destroy(h);
}

static void test_calibration_files(void) {
    /* file_bytes is larger than any file written here, so a file that is too long shows in the
       returned size instead of being cut off at 22. */
    unsigned char chip_bytes[OFFSETS_LEN], file_bytes[64], a[OFFSETS_LEN], b[30];
    char path_a[256], path_b[256], path_long[256], path_short[256], path_saved[256];
    int i;
    long n;
    bno055_t* h = started_handle(BNO055_OPMODE_NDOF);
    if (h == NULL) return;

    /* Every byte of `a` is different, so a shifted or swapped byte is noticed. `a` and `b` also
       differ at each of the 22 positions, so even one byte of `b` written to the chip by a refused
       load would show. */
    for (i = 0; i < OFFSETS_LEN; ++i) a[i] = (unsigned char)(0x10 + 7 * i);
    for (i = 0; i < 30; ++i) b[i] = (unsigned char)(0xF0 - 3 * i);
    scratch_path(path_a, sizeof path_a, "a.cal");
    scratch_path(path_b, sizeof path_b, "b.cal");
    scratch_path(path_long, sizeof path_long, "long.cal");
    scratch_path(path_short, sizeof path_short, "short.cal");
    scratch_path(path_saved, sizeof path_saved, "saved.cal");

    /* save: exactly the chip's 22 bytes, replacing a longer file */
    store_offsets(a);
    /* A 30-byte file is already in place when the save runs. A save that overwrote only the start
       would leave 30 bytes, not the 22 expected. */
    CHECK(write_file(path_saved, b, sizeof b));
    CHECK(bno055_save_calibration_file(h, path_saved));
    n = read_file(path_saved, file_bytes, sizeof file_bytes);
    CHECK_INT_EQ(n, OFFSETS_LEN);
    CHECK_BYTES_EQ(file_bytes, a, OFFSETS_LEN);
    /* Saving must hand the chip back in the mode it had, otherwise a program that saves its
       calibration would lose its fusion output. */
    CHECK_INT_EQ(bno055_get_mode(h), BNO055_OPMODE_NDOF);

    /* a longer, shorter or missing file is no calibration file: the chip
       keeps what it had */
    CHECK(write_file(path_long, b, sizeof b));
    CHECK(!bno055_load_calibration_file(h, path_long));
    /* One byte short, 21 instead of 22: the size must match exactly. The chip is read once after
       all three refused loads, so a partial write by any of them would be seen. */
    CHECK(write_file(path_short, b, OFFSETS_LEN - 1));
    CHECK(!bno055_load_calibration_file(h, path_short));
    CHECK(!bno055_load_calibration_file(h, "/nonexistent/velorin-c-test.cal"));
    read_offsets(chip_bytes);
    CHECK_BYTES_EQ(chip_bytes, a, OFFSETS_LEN);
    CHECK_INT_EQ(bno055_get_mode(h), BNO055_OPMODE_NDOF);

    /* a file that cannot be created */
    CHECK(!bno055_save_calibration_file(h, "/nonexistent/dir/velorin-c-test.cal"));

    /* round trip: load a, save b, the files agree */
    CHECK(write_file(path_a, a, OFFSETS_LEN));
    CHECK(bno055_load_calibration_file(h, path_a));
    CHECK(bno055_save_calibration_file(h, path_b));
    n = read_file(path_b, file_bytes, sizeof file_bytes);
    CHECK_INT_EQ(n, OFFSETS_LEN);
    CHECK_BYTES_EQ(file_bytes, a, OFFSETS_LEN);

    /* no offsets from an absent chip: nothing saved */
    velorin_sim_chip_set_present(chip(), false);
    /* The file from the round trip is removed first, so that finding one afterwards can only mean
       that the failed save created it. */
    remove(path_b);
    CHECK(!bno055_save_calibration_file(h, path_b));
    CHECK(!file_exists(path_b));
    velorin_sim_chip_set_present(chip(), true);
    bno055_destroy(h);
}

/* With auto-calibration on, begin ends by loading the file; off, the chip
 * keeps the power-on offsets its reset gave it. */
static void test_auto_calibration(void) {
    unsigned char bytes[OFFSETS_LEN], chip_bytes[OFFSETS_LEN], zeros[OFFSETS_LEN];
    char path[256];
    int i;
    bno055_t* h = bno055_create_i2c(0x28, bus());
    CHECK(h != NULL);
    if (h == NULL) return;
    /* The values run from 1 to 232, so they fit a byte and none is 0. Each position therefore
       differs from the all-zero offsets expected after a plain reset. */
    for (i = 0; i < OFFSETS_LEN; ++i) bytes[i] = (unsigned char)(i * 11 + 1);
    memset(zeros, 0, sizeof zeros);
    scratch_path(path, sizeof path, "auto.cal");
    CHECK(write_file(path, bytes, sizeof bytes));

    bno055_enable_auto_calibration(h, path);
    CHECK(bno055_begin(h, BNO055_OPMODE_NDOF));
    read_offsets(chip_bytes);
    CHECK_BYTES_EQ(chip_bytes, bytes, OFFSETS_LEN);

    bno055_disable_auto_calibration(h);
    /* This second begin resets the chip, which clears the offsets loaded by the first. Zeros here
       show both that the reset took place and that the file was no longer loaded. */
    CHECK(bno055_begin(h, BNO055_OPMODE_NDOF));
    read_offsets(chip_bytes);
    CHECK_BYTES_EQ(chip_bytes, zeros, OFFSETS_LEN);

    /* a missing file does not fail the bring-up */
    bno055_enable_auto_calibration(h, "/nonexistent/velorin-auto.cal");
    CHECK(bno055_begin(h, BNO055_OPMODE_NDOF));
    bno055_destroy(h);
}

/* ---- diagnostics ------------------------------------------------------------- */

static void test_diagnostics(void) {
    bno055_diagnostics_t d0, d1;
    bno055_vector3_t v;
    bno055_t* h = bno055_create_i2c(0x28, bus());
    CHECK(h != NULL);
    if (h == NULL) return;
    /* The handle has not been through begin. Its counters must already be readable and zero, which
       gives the later values a known starting point. */
    CHECK(bno055_get_diagnostics(h, &d0));
    CHECK_INT_EQ(d0.read_failures, 0);
    CHECK_INT_EQ(d0.write_failures, 0);
    CHECK_INT_EQ(d0.reconnect_attempts, 0);

    /* The getter succeeds although three transfers fail. read_failures counts each failed attempt
       and not each failed call, so it reads 3, while reconnect_attempts stays 0 because the
       retries were enough. */
    velorin_sim_chip_fail_next(chip(), 3);
    CHECK(bno055_get_accelerometer(h, &v));
    CHECK(bno055_get_diagnostics(h, &d1));
    CHECK_INT_EQ(d1.read_failures, 3);
    CHECK_INT_EQ(d1.write_failures, 0);
    CHECK_INT_EQ(d1.reconnect_attempts, 0);
    bno055_destroy(h);
}

/* ---- interrupt-driven reader -------------------------------------------------- */

struct irq_record {
    /* Guards the fields that callbacks change, since callbacks run on the reader's thread while
       the test polls from its own. */
    pthread_mutex_t lock;
    pthread_t caller;
    int calls;
    int inside;               /* a callback is running */
    bool on_caller_thread;    /* some callback ran on the caller's thread */
    void* last_user_data;
    bno055_raw_sensor_data_t last;
    /* This field and `handle` are read by callbacks without the lock, so a test sets them before
       it starts the reader and leaves them alone while it runs. */
    long delay_ms;            /* each callback takes this long */
    bno055_t* handle;         /* when set, the callback also reads the temperature */
    int nested_reads_ok;
};

static void irq_record_init(struct irq_record* r) {
    /* The clearing must come before the mutex is initialised, or it would wipe the mutex. The
       thread that calls this is recorded as the caller, so it has to be the thread that starts the
       reader. */
    memset(r, 0, sizeof *r);
    pthread_mutex_init(&r->lock, NULL);
    r->caller = pthread_self();
}

static void irq_record_into(struct irq_record* r, const bno055_raw_sensor_data_t* data,
                            void* user_data) {
    int8_t temp;
    pthread_mutex_lock(&r->lock);
    /* `calls` goes up when a callback begins and `inside` comes down when it ends. A count that
       has been reached therefore does not mean that the callback has finished. */
    ++r->calls;
    ++r->inside;
    r->last = *data;
    r->last_user_data = user_data;
    if (pthread_equal(pthread_self(), r->caller)) r->on_caller_thread = true;
    pthread_mutex_unlock(&r->lock);
    /* The nested read and the delay run with the lock released. If it were held, irq_inside would
       block until the callback was over and could never see one in progress. */
    if (r->handle != NULL && bno055_get_temperature(r->handle, &temp)) {
        pthread_mutex_lock(&r->lock);
        ++r->nested_reads_ok;
        pthread_mutex_unlock(&r->lock);
    }
    if (r->delay_ms > 0) sleep_ms(r->delay_ms);
    pthread_mutex_lock(&r->lock);
    --r->inside;
    pthread_mutex_unlock(&r->lock);
}

static void on_reading(const bno055_raw_sensor_data_t* data, void* user_data) {
    /* The same pointer both selects the record and is stored in it, so a test can check that
       user_data arrived unchanged. */
    irq_record_into((struct irq_record*)user_data, data, user_data);
}

/* For a start without user_data. */
static struct irq_record global_record;
static void on_reading_global(const bno055_raw_sensor_data_t* data, void* user_data) {
    irq_record_into(&global_record, data, user_data);
}

static int irq_calls(struct irq_record* r) {
    int n;
    pthread_mutex_lock(&r->lock);
    n = r->calls;
    pthread_mutex_unlock(&r->lock);
    return n;
}

static int irq_inside(struct irq_record* r) {
    int n;
    pthread_mutex_lock(&r->lock);
    n = r->inside;
    pthread_mutex_unlock(&r->lock);
    return n;
}

/* Waits for the reader to export its line, then raises edges until the
 * record has seen `calls` callbacks (edges raised before the reader waits
 * are not seen). False after about two seconds. */
static bool drive_edges_until(int pin, struct irq_record* r, int calls) {
    int waited;
    /* Each of the two waits has its own limit of 2000 ms: polls every 5 ms for the export, then up
       to 100 edges, one every 20 ms. */
    for (waited = 0; !velorin_sim_gpio_is_exported(pin) && waited < 2000; waited += 5) sleep_ms(5);
    /* `calls` is a total since the record was set up, not a number of new callbacks. A caller that
       wants one more passes the current count plus 1. */
    for (waited = 0; irq_calls(r) < calls && waited < 2000; waited += 20) {
        velorin_sim_gpio_rising_edge(pin);
        sleep_ms(20);
    }
    return irq_calls(r) >= calls;
}

static void test_interrupt_reader(void) {
    struct irq_record rec, refused;
    int before;
    bno055_t* h = started_handle(BNO055_OPMODE_AMG);
    if (h == NULL) return;
    irq_record_init(&rec);
    irq_record_init(&refused);
    rec.handle = h;
    velorin_sim_chip_set_vector(chip(), VELORIN_SIM_ACCEL, 981, -1, 0);
    velorin_sim_chip_set_vector(chip(), VELORIN_SIM_MAG, 16, 0, -16);
    velorin_sim_chip_set_vector(chip(), VELORIN_SIM_GYRO, 0, 2880, 0);

    /* no edge, no reading */
    CHECK(bno055_start_interrupt_driven_reading(h, IRQ_PIN, on_reading, &rec));
    /* Gives a reader that fires without an edge time to show itself, for instance one that reports
       the line's first state as an event. */
    sleep_ms(250);
    CHECK_INT_EQ(irq_calls(&rec), 0);

    CHECK(drive_edges_until(IRQ_PIN, &rec, 3));
    CHECK(rec.last_user_data == &rec);
    CHECK(!rec.on_caller_thread);
    CHECK(rec.nested_reads_ok > 0); /* the callback may use the same handle */
    check_vector("irq accel", &rec.last.accel, 9.8099995, -0.01, 0.0);
    check_vector("irq mag", &rec.last.mag, 1.0, 0.0, -1.0);
    check_vector("irq gyro", &rec.last.gyro, 0.0, PI_F, 0.0);

    /* a second start is refused; the running reader keeps its line and callback */
    CHECK(!bno055_start_interrupt_driven_reading(h, IRQ_OTHER_PIN, on_reading, &refused));
    before = irq_calls(&rec);
    CHECK(drive_edges_until(IRQ_PIN, &rec, before + 1));
    CHECK_INT_EQ(irq_calls(&refused), 0);

    /* after stop: line given back, edges ignored */
    bno055_stop_interrupt_driven_reading(h);
    CHECK(!velorin_sim_gpio_is_exported(IRQ_PIN));
    /* The count is taken after the stop has returned, so a callback that was finishing during the
       stop is not mistaken for a new one. */
    before = irq_calls(&rec);
    velorin_sim_gpio_rising_edge(IRQ_PIN);
    sleep_ms(100);
    CHECK_INT_EQ(irq_calls(&rec), before);
    bno055_stop_interrupt_driven_reading(h); /* a second stop does nothing */

    /* a line that cannot be set up fails the start; the reader is not running */
    CHECK(!bno055_start_interrupt_driven_reading(h, 999, on_reading, &refused));
    /* Stopping after a failed start must be harmless, and the failed start must not leave the
       handle marked as running, or the start below would be refused. */
    bno055_stop_interrupt_driven_reading(h);

    /* and the reader can be started again */
    CHECK(bno055_start_interrupt_driven_reading(h, IRQ_OTHER_PIN, on_reading, &refused));
    CHECK(drive_edges_until(IRQ_OTHER_PIN, &refused, 1));
    bno055_stop_interrupt_driven_reading(h);
    bno055_destroy(h);
}

/* ---- interrupt engine ---------------------------------------------------------- */

struct event_record {
    pthread_mutex_t lock;
    int calls;
    /* Or-ing keeps every bit that ever arrived, so one event with an unexpected source makes the
       comparison at the end fail. */
    uint8_t statuses;  /* every status byte seen, or-ed */
};

static void on_event(const bno055_raw_sensor_data_t* data, uint8_t status, void* user_data) {
    struct event_record* r = (struct event_record*)user_data;
    (void)data;
    pthread_mutex_lock(&r->lock);
    ++r->calls;
    r->statuses |= status;
    pthread_mutex_unlock(&r->lock);
}

static int event_calls(struct event_record* r) {
    int n;
    pthread_mutex_lock(&r->lock);
    n = r->calls;
    pthread_mutex_unlock(&r->lock);
    return n;
}

static void test_interrupt_engine(void) {
    struct event_record rec;
    uint8_t status = 0xFF;
    int i, waited;
    bno055_t* h = started_handle(BNO055_OPMODE_AMG);
    if (h == NULL) return;
    memset(&rec, 0, sizeof rec);
    pthread_mutex_init(&rec.lock, NULL);

    /* errors: out of range, bad arguments; nothing changes */
    CHECK_INT_EQ(bno055_configure_accel_any_motion(h, 50.0, 1, BNO055_AXES_ALL), BNO055_EINVAL);
    CHECK_INT_EQ(bno055_configure_accel_any_motion(NULL, 0.5, 1, BNO055_AXES_ALL), BNO055_EINVAL);
    CHECK_INT_EQ(bno055_configure_accel_no_motion(h, 0.1, 1000.0, false, 1, BNO055_AXES_ALL), BNO055_EINVAL);
    CHECK_INT_EQ(bno055_configure_accel_high_g(h, 20.0, 2.0, BNO055_AXES_ALL), BNO055_EINVAL);
    CHECK_INT_EQ(bno055_configure_gyro_any_motion(h, 4.0, 5, 0, true, BNO055_AXES_ALL), BNO055_EINVAL);
    CHECK_INT_EQ(bno055_configure_gyro_high_rate(h, 5000.0, 0.01, 0, true, BNO055_AXES_ALL), BNO055_EINVAL);
    CHECK(!bno055_enable_interrupt(h, (bno055_interrupt_t)0x01, true));
    CHECK(!bno055_enable_interrupt(NULL, BNO055_INT_ACCEL_ANY_MOTION, true));
    CHECK(!bno055_read_interrupt_status(h, NULL));
    CHECK_INT_EQ(velorin_sim_chip_get_register(chip(), 1, 0x10), 0);

    /* each source's settings reach the chip */
    CHECK_INT_EQ(bno055_configure_accel_no_motion(h, 0.766, 5.0, false, 1, BNO055_AXES_ALL), BNO055_OK);
    CHECK_INT_EQ(velorin_sim_chip_get_register(chip(), 1, 0x15), 10);
    CHECK_INT_EQ(bno055_configure_accel_high_g(h, 19.6, 0.01, BNO055_AXIS_X), BNO055_OK);
    CHECK_INT_EQ(velorin_sim_chip_get_register(chip(), 1, 0x14), 128);
    CHECK_INT_EQ(bno055_configure_gyro_any_motion(h, 8.0, 4, 0, true, BNO055_AXES_ALL), BNO055_OK);
    CHECK_INT_EQ(velorin_sim_chip_get_register(chip(), 1, 0x1E), 8);
    CHECK_INT_EQ(bno055_configure_gyro_high_rate(h, 125.0, 0.01, 0, true, BNO055_AXES_ALL), BNO055_OK);
    /* The threshold sits in the low five bits, in steps of 62.5, so 125 becomes 2. The mask leaves
       the register's other bits out of the comparison. */
    CHECK_INT_EQ(velorin_sim_chip_get_register(chip(), 1, 0x18) & 0x1F, 2);

    /* any-motion routed to the pin: one event per start of motion */
    CHECK_INT_EQ(bno055_configure_accel_any_motion(h, 0.766, 1, BNO055_AXES_ALL), BNO055_OK);
    CHECK(bno055_enable_interrupt(h, BNO055_INT_ACCEL_ANY_MOTION, true));
    /* The source must be set in two registers: one enables it, the other routes it to the pin.
       Enabled but not routed, it would raise no edge for the reader. */
    CHECK_INT_EQ(velorin_sim_chip_get_register(chip(), 1, 0x10), 0x40);
    CHECK_INT_EQ(velorin_sim_chip_get_register(chip(), 1, 0x0F), 0x40);
    velorin_sim_chip_wire_interrupt_pin(chip(), IRQ_PIN);
    CHECK(bno055_start_interrupt_event_reading(h, IRQ_PIN, on_event, &rec));
    for (i = 1; i <= 3; ++i) {
        /* The two still samples do not differ, so any earlier motion has ended. The third moves x
           by 2.0, above the threshold of 0.766, and starts a new motion. Without the still samples
           the next passes would continue the old one. */
        velorin_sim_chip_sample_interrupts(chip(), 0.0, 0.0, 9.81, 0.0, 0.0, 0.0, 0.01);
        velorin_sim_chip_sample_interrupts(chip(), 0.0, 0.0, 9.81, 0.0, 0.0, 0.0, 0.01);
        velorin_sim_chip_sample_interrupts(chip(), 2.0, 0.0, 9.81, 0.0, 0.0, 0.0, 0.01);
        for (waited = 0; event_calls(&rec) < i && waited < 2000; waited += 5) sleep_ms(5);
        /* The count must match exactly, so a doubled event fails as well as a lost one. Waiting
           for it before the next pass also lets the reader deal with this event first. */
        CHECK_INT_EQ(event_calls(&rec), i);
    }
    bno055_stop_interrupt_driven_reading(h);
    CHECK_INT_EQ(rec.statuses, BNO055_INT_ACCEL_ANY_MOTION);
    /* The pin stays raised until the latch is cleared, and the reader waits for a rising edge. The
       reader therefore has to clear the latch after each event, or only the first would be seen. */
    CHECK(!velorin_sim_chip_interrupt_pin(chip()));

    /* the same on the GPIO character device */
    memset(&rec.calls, 0, sizeof rec.calls);
    CHECK(!bno055_start_interrupt_event_reading_chardev(h, "gpiochip0", 500, on_event, &rec));
    CHECK(!bno055_start_interrupt_event_reading_chardev(h, NULL, IRQ_PIN, on_event, &rec));
    CHECK(bno055_start_interrupt_event_reading_chardev(h, "gpiochip0", IRQ_PIN, on_event, &rec));
    for (i = 1; i <= 2; ++i) {
        velorin_sim_chip_sample_interrupts(chip(), 0.0, 0.0, 9.81, 0.0, 0.0, 0.0, 0.01);
        velorin_sim_chip_sample_interrupts(chip(), 0.0, 0.0, 9.81, 0.0, 0.0, 0.0, 0.01);
        velorin_sim_chip_sample_interrupts(chip(), 2.0, 0.0, 9.81, 0.0, 0.0, 0.0, 0.01);
        for (waited = 0; event_calls(&rec) < i && waited < 2000; waited += 5) sleep_ms(5);
        CHECK_INT_EQ(event_calls(&rec), i);
    }
    bno055_stop_interrupt_driven_reading(h);

    /* status and latch by hand */
    velorin_sim_chip_sample_interrupts(chip(), 0.0, 0.0, 9.81, 0.0, 0.0, 0.0, 0.01);
    velorin_sim_chip_sample_interrupts(chip(), 0.0, 0.0, 9.81, 0.0, 0.0, 0.0, 0.01);
    velorin_sim_chip_sample_interrupts(chip(), 2.0, 0.0, 9.81, 0.0, 0.0, 0.0, 0.01);
    /* The reader is stopped, so nothing has acknowledged this event and the pin is still high.
       Reading the status and clearing the latch is now up to the caller. */
    CHECK(velorin_sim_chip_interrupt_pin(chip()));
    CHECK(bno055_read_interrupt_status(h, &status));
    CHECK_INT_EQ(status, BNO055_INT_ACCEL_ANY_MOTION);
    CHECK(bno055_clear_interrupt_latch(h));
    CHECK(!velorin_sim_chip_interrupt_pin(chip()));
    CHECK(bno055_disable_interrupt(h, BNO055_INT_ACCEL_ANY_MOTION));
    CHECK_INT_EQ(velorin_sim_chip_get_register(chip(), 1, 0x10), 0);
    bno055_destroy(h);
    pthread_mutex_destroy(&rec.lock);
}

/* ---- status, identity, self-test ---------------------------------------------- */

static void test_status_and_self_test(void) {
    bno055_system_status_t st;
    bno055_identity_t id;
    uint8_t bits = 0;
    bno055_t* h = started_handle(BNO055_OPMODE_NDOF);
    if (h == NULL) return;
    CHECK(bno055_get_identity(h, &id));
    CHECK_INT_EQ(id.chip_id, 0xA0);
    CHECK_INT_EQ(id.accel_id, 0xFB);
    CHECK_INT_EQ(id.mag_id, 0x32);
    CHECK_INT_EQ(id.gyro_id, 0x0F);
    CHECK_INT_EQ(id.software_revision, 0x0308);
    CHECK(bno055_get_system_status(h, &st));
    /* Status 5 belongs to a running fusion mode, so it depends on the handle having been started
       in NDOF. */
    CHECK_INT_EQ(st.status, 5);
    CHECK(strcmp(bno055_system_status_text(st.status), "fusion algorithm running") == 0);
    CHECK(strcmp(bno055_system_error_text(3), "self-test result failed") == 0);
    CHECK(strcmp(bno055_system_error_text(200), "unknown error") == 0);
    CHECK(bno055_get_self_test_result(h, &bits));
    CHECK_INT_EQ(bits, BNO055_SELF_TEST_ALL);

    velorin_sim_chip_set_self_test(chip(), BNO055_SELF_TEST_ALL, 30);
    CHECK(bno055_run_self_test(h, &bits));
    CHECK_INT_EQ(bits, BNO055_SELF_TEST_ALL);
    velorin_sim_chip_set_self_test(chip(), BNO055_SELF_TEST_ALL & ~BNO055_SELF_TEST_MAG, 30);
    /* True means that the self-test ran and its result was read, not that every part passed. Here
       the magnetometer's bit is missing and the call still succeeds, so callers must look at the
       bits. */
    CHECK(bno055_run_self_test(h, &bits));
    CHECK_INT_EQ(bits, BNO055_SELF_TEST_ALL & ~BNO055_SELF_TEST_MAG);
    CHECK_INT_EQ(velorin_sim_chip_get_register(chip(), 0, 0x3D), BNO055_OPMODE_NDOF);
    /* Lets the shared chip report every part as good again, so that later groups do not meet the
       failed magnetometer. */
    velorin_sim_chip_set_self_test(chip(), BNO055_SELF_TEST_ALL, 400);

    CHECK(!bno055_get_identity(h, NULL));
    CHECK(!bno055_run_self_test(NULL, &bits));
    velorin_sim_chip_set_present(chip(), false);
    CHECK(!bno055_get_system_status(h, &st));
    velorin_sim_chip_set_present(chip(), true);
    bno055_destroy(h);
}

/* ---- sensor settings ------------------------------------------------------------ */

static void test_sensor_settings(void) {
    bno055_accel_settings_t a = {3, 4, 0}; /* 16 g, 125 Hz, normal */
    bno055_gyro_settings_t g = {2, 1, 0};  /* 500 dps, 230 Hz, normal */
    bno055_mag_settings_t m = {7, 3, 0};   /* 30 Hz, high accuracy, normal */
    /* Range has two bits, so 3 is the highest code. A 4 written without a check would spill into
       the bandwidth field, which starts at bit 2. */
    bno055_accel_settings_t bad = {4, 0, 0};
    bno055_accel_settings_t back;
    bno055_gyro_settings_t gback;
    bno055_mag_settings_t mback;
    double rate = 0.0;
    bno055_t* h = started_handle(BNO055_OPMODE_AMG);
    if (h == NULL) return;
    CHECK(bno055_sensor_settings_in_force(h));
    CHECK(bno055_get_output_rate(h, &rate));
    CHECK_NEAR(rate, 1000.0, 1e-9); /* begin's AMG set-up */
    CHECK(!bno055_get_output_rate(h, NULL));
    CHECK(!bno055_get_output_rate(NULL, &rate));
    CHECK(bno055_set_accel_settings(h, &a));
    /* Only the accelerometer has been changed so far, and the output rate already falls from 1000
       to 125. */
    CHECK(bno055_get_output_rate(h, &rate));
    CHECK_NEAR(rate, 125.0, 1e-9);
    CHECK(bno055_set_gyro_settings(h, &g));
    CHECK(bno055_set_mag_settings(h, &m));
    CHECK_INT_EQ(velorin_sim_chip_get_register(chip(), 1, 0x08), 0x03 | (4 << 2));
    CHECK(bno055_get_accel_settings(h, &back));
    CHECK_INT_EQ(back.range, 3);
    CHECK_INT_EQ(back.bandwidth, 4);
    CHECK(bno055_get_gyro_settings(h, &gback));
    CHECK_INT_EQ(gback.range, 2);
    CHECK_INT_EQ(gback.bandwidth, 1);
    CHECK(bno055_get_mag_settings(h, &mback));
    CHECK_INT_EQ(mback.rate, 7);
    CHECK_INT_EQ(mback.operation, 3);
    CHECK(!bno055_set_accel_settings(h, &bad));
    CHECK(!bno055_set_accel_settings(h, NULL));
    /* The register still holds 0x13 from the accepted settings, so neither refused call wrote part
       of its values. The mode check after it shows that changing settings leaves the chip in AMG. */
    CHECK_INT_EQ(velorin_sim_chip_get_register(chip(), 1, 0x08), 0x03 | (4 << 2));
    CHECK_INT_EQ(velorin_sim_chip_get_register(chip(), 0, 0x3D), BNO055_OPMODE_AMG);
    bno055_set_mode(h, BNO055_OPMODE_NDOF);
    /* In a fusion mode the chip runs the sensors with settings of its own, so the ones given above
       no longer apply and the output rate is the fusion rate of 100. */
    CHECK(!bno055_sensor_settings_in_force(h));
    CHECK(bno055_get_output_rate(h, &rate));
    CHECK_NEAR(rate, 100.0, 1e-9);
    bno055_destroy(h);
}

static void test_interrupt_reader_without_user_data(void) {
    bno055_t* h = started_handle(BNO055_OPMODE_AMG);
    if (h == NULL) return;
    irq_record_init(&global_record);
    global_record.last_user_data = &global_record; /* must become NULL */
    CHECK(bno055_start_interrupt_driven_reading(h, IRQ_PIN, on_reading_global, NULL));
    CHECK(drive_edges_until(IRQ_PIN, &global_record, 2));
    CHECK(global_record.last_user_data == NULL);
    bno055_stop_interrupt_driven_reading(h);
    bno055_destroy(h);
}

/* A null callback starts nothing: the next start with a callback is the
 * first one, not a second one. */
static void test_interrupt_reader_null_callback(void) {
    struct irq_record rec;
    /* Gives the refused start a user_data that is not null, so the missing callback is the only
       reason for the refusal. */
    int marker = 0;
    bno055_t* h = started_handle(BNO055_OPMODE_AMG);
    if (h == NULL) return;
    irq_record_init(&rec);
    CHECK(!bno055_start_interrupt_driven_reading(h, IRQ_PIN, NULL, &marker));
    sleep_ms(200);
    CHECK(!velorin_sim_gpio_is_exported(IRQ_PIN));
    CHECK(bno055_start_interrupt_driven_reading(h, IRQ_PIN, on_reading, &rec));
    CHECK(drive_edges_until(IRQ_PIN, &rec, 1));
    bno055_stop_interrupt_driven_reading(h);
    bno055_destroy(h);
}

/* Destroying the handle stops its reader first: a callback in progress
 * finishes before bno055_destroy returns, and none comes after. */
static void test_destroy_while_reading(void) {
    struct irq_record rec;
    int after, waited;
    bno055_t* h = started_handle(BNO055_OPMODE_AMG);
    if (h == NULL) return;
    irq_record_init(&rec);
    /* Keeps each callback running long enough for the destroy below to arrive in the middle of
       one. */
    rec.delay_ms = 150;
    CHECK(bno055_start_interrupt_driven_reading(h, IRQ_PIN, on_reading, &rec));
    CHECK(drive_edges_until(IRQ_PIN, &rec, 1));
    /* drive_edges_until returns once a callback has begun, and that one may be over by now. More
       edges are raised until a callback is seen running, so that the destroy really overlaps it. */
    for (waited = 0; irq_inside(&rec) == 0 && waited < 1000; waited += 5) {
        velorin_sim_gpio_rising_edge(IRQ_PIN);
        sleep_ms(5);
    }
    CHECK(irq_inside(&rec) == 1); /* destroy comes while a callback runs */
    bno055_destroy(h);
    /* Read straight after the destroy, with no wait: a destroy that did not wait for the running
       callback would leave this at 1. The record lives on this function's stack, so a late
       callback would also write to memory that is no longer valid. */
    CHECK_INT_EQ(irq_inside(&rec), 0);
    after = irq_calls(&rec);
    velorin_sim_gpio_rising_edge(IRQ_PIN);
    sleep_ms(200);
    CHECK_INT_EQ(irq_calls(&rec), after);
    CHECK_INT_EQ(irq_inside(&rec), 0);
    CHECK(!velorin_sim_gpio_is_exported(IRQ_PIN));
}

/* ---- UART ------------------------------------------------------------------- */

/* One begin and one read through the chip's UART front, at each line speed
 * the driver honours; the baud given is what reaches the driver. */
static void test_uart(void) {
    static const struct {
        int baud;
        long line_speed;
    } cases[] = {{115200, 115200}, {9600, 9600}};
    size_t i;
    for (i = 0; i < ARRAY_LEN(cases); ++i) {
        const char* slave = NULL;
        char name[32];
        bno055_vector3_t v;
        int8_t temp = 0;
        bno055_t* h;
        /* Each speed gets a chip and a pseudo-terminal of its own, so neither the shared I2C chip
           nor the other pass affects the result. */
        velorin_sim_chip* uart_chip = velorin_sim_chip_new(20);
        velorin_sim_uart* uart = uart_chip != NULL ? velorin_sim_uart_start(uart_chip) : NULL;
        if (uart != NULL) slave = velorin_sim_uart_path(uart);
        snprintf(name, sizeof name, "%d baud", cases[i].baud);
        check_case = name;
        CHECK(uart != NULL && slave != NULL);
        if (uart == NULL || slave == NULL) {
            velorin_sim_uart_stop(uart);
            velorin_sim_chip_release(uart_chip);
            /* Moves on to the next speed instead of leaving the group, so a failed set-up at one
               speed does not hide the result of the other. */
            continue;
        }
        velorin_sim_chip_set_vector(uart_chip, VELORIN_SIM_GRAVITY, 0, -981, 100);
        velorin_sim_chip_set_temperature(uart_chip, 31);

        h = bno055_create_uart(slave, cases[i].baud);
        CHECK(h != NULL);
        if (h != NULL) {
            check_case = name;
            CHECK(bno055_begin(h, BNO055_OPMODE_NDOF));
            CHECK_INT_EQ(velorin_sim_uart_baud(uart), cases[i].line_speed);
            CHECK_INT_EQ(bno055_get_mode(h), BNO055_OPMODE_NDOF);
            CHECK(bno055_get_gravity(h, &v));
            check_vector(name, &v, 0.0, -9.8099995, 1.0);
            /* check_vector has cleared the label, so it is set again for the temperature checks. */
            check_case = name;
            CHECK(bno055_get_temperature(h, &temp));
            CHECK_INT_EQ(temp, 31);
            bno055_destroy(h);
        }
        /* Teardown runs from the user down: first the handle that has the terminal open, then the
           terminal that serves the chip, then the chip. */
        velorin_sim_uart_stop(uart);
        velorin_sim_chip_release(uart_chip);
    }
    check_case = NULL;
}

/* A null device is the board's usual bus node, /dev/i2c-1 (served by the
 * shim in this test). */
static void test_default_bus(void) {
    /* A missing chip on this node is a failed check, not a skipped group, so the shim must be set
       up to serve /dev/i2c-1. This handle belongs to the group and is released at its end, unlike
       the one chip() keeps. */
    velorin_sim_chip* c = velorin_sim_i2c_find("/dev/i2c-1", 0x28);
    int resets_before;
    bno055_t* h;
    CHECK(c != NULL);
    if (c == NULL) return;
    resets_before = velorin_sim_chip_reset_count(c);
    h = bno055_create_i2c(0x28, NULL);
    CHECK(h != NULL);
    if (h != NULL) {
        CHECK(bno055_begin(h, BNO055_OPMODE_IMUPLUS));
        CHECK_INT_EQ(velorin_sim_chip_reset_count(c), resets_before + 1);
        CHECK_INT_EQ(velorin_sim_chip_get_register(c, 0, REG_OPR_MODE), BNO055_OPMODE_IMUPLUS);
        bno055_destroy(h);
    }
    velorin_sim_chip_release(c);
}

/* A fresh chip on a new bus node with its own output clock (relative
 * frequency error, 200 us jitter), its transaction log off. */
static velorin_sim_chip* clocked_bus(const char* path, double frequency_error) {
    velorin_sim_chip* c = velorin_sim_i2c_add(path, 20);
    velorin_sim_chip_set_log_enabled(c, 0);
    velorin_sim_chip_set_sample_clock(c, frequency_error, 200, 1);
    return c;
}

/* The sample stream on a chip with its own clock (1% slow) and a moving
 * sensor: samples in order, numbered and timestamped, gaps accounted for;
 * bit flips on the wire are caught. */
static void test_stream(void) {
    /* A bus node of its own keeps the altered clock and the bit flips away from the chip that the
       other groups share. */
    static const char* path = "/dev/i2c-velorin-c-stream";
    velorin_sim_chip* c = clocked_bus(path, -0.01);
    velorin_sim_motion* motion = velorin_sim_motion_start(c, 1);
    bno055_t* h;
    bno055_sample_t samples[16];
    bno055_stream_stats_t stats;
    bno055_stream_config_t config;
    struct timespec start, now;
    size_t total = 0, n, i;
    uint64_t last_seq = 0;
    int64_t last_ts = 0;
    CHECK(c != NULL);
    if (c == NULL) return;
    h = bno055_create_i2c(0x28, path);
    CHECK(h != NULL);
    CHECK(!bno055_stream_start(h, 0.0, 64, true)); /* CONFIG mode: no samples */
    CHECK(bno055_begin(h, BNO055_OPMODE_NDOF));
    /* The whole configuration: defaults, values out of range refused. */
    bno055_stream_config_init(&config);
    CHECK(config.rate_hz == 0.0 && config.capacity == 1024 && config.check && !config.check_sum &&
          config.realtime_priority == 0);
    CHECK(!bno055_stream_start_config(h, NULL));
    /* Each value out of range is put right before the next is tried, so every refusal has one
       cause. The short start call is held to the same capacity limit, and 65536 is accepted as the
       largest value. */
    config.realtime_priority = 100;
    CHECK(!bno055_stream_start_config(h, &config));
    config.realtime_priority = 0;
    config.capacity = 1;
    CHECK(!bno055_stream_start_config(h, &config));
    config.capacity = 65537; /* above the cap */
    CHECK(!bno055_stream_start_config(h, &config));
    CHECK(!bno055_stream_start(h, 0.0, (size_t)1 << 24, true));
    config.capacity = 65536;
    CHECK(bno055_stream_start_config(h, &config));
    bno055_stream_stop(h);
    /* The outputs: by name, all by default, the quaternion alone read. */
    {
        uint32_t outputs = 0;
        CHECK(config.outputs == BNO055_STREAM_ALL);
        CHECK(bno055_stream_outputs_from_names("quat, gravity", &outputs) &&
              outputs == (BNO055_STREAM_QUAT | BNO055_STREAM_GRAVITY));
        /* An unknown name fails the whole call and leaves the output as it was, so the result of
           the earlier call is still there. */
        CHECK(!bno055_stream_outputs_from_names("quaternion", &outputs) && outputs == (BNO055_STREAM_QUAT | BNO055_STREAM_GRAVITY));
        CHECK(!bno055_stream_outputs_from_names(NULL, &outputs) && !bno055_stream_outputs_from_names("quat", NULL));
        config.capacity = 1024;
        config.outputs = BNO055_STREAM_TEMP;
        /* The temperature alone is not enough to run a stream, so this choice of outputs is
           refused. */
        CHECK(!bno055_stream_start_config(h, &config));
        config.outputs = BNO055_STREAM_QUAT;
        CHECK(bno055_stream_start_config(h, &config));
        sleep_ms(200);
        bno055_stream_stop(h);
        /* Samples collected before the stop can still be read after it. 200 ms bring about 19 at
           this chip's rate; asking for at least 5 leaves room for a slow machine. */
        n = bno055_stream_read(h, samples, 16, 0);
        CHECK(n >= 5);
        for (i = 0; i < n; ++i) {
            const bno055_quaternion_t q = samples[i].quat;
            /* A rotation quaternion has length 1, so the sum of squares shows that the four
               numbers belong together. Outputs that were not chosen stay 0, as the next check
               shows. */
            CHECK(fabs(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z - 1.0) < 0.002);
            CHECK(samples[i].accel.x == 0.0f && samples[i].gravity.z == 0.0f);
        }
        n = 0;
        config.outputs = BNO055_STREAM_ALL;
    }
    /* A read of more than waits allocates by what is there: the 4 samples a
     * ring of 4 holds, whatever max says. */
    CHECK(bno055_stream_start(h, 0.0, 4, true));
    sleep_ms(200);
    bno055_stream_stop(h);
    /* The array has 16 places, so this huge maximum is usable only because the ring can never hold
       more than 4. The second read finds the ring empty and returns at once. */
    CHECK(bno055_stream_read(h, samples, SIZE_MAX, 0) == 4);
    CHECK(bno055_stream_read(h, samples, SIZE_MAX, 0) == 0);
    /* Makes the configuration valid again, so that the refusal below can only come from the stream
       that is already running. */
    config.capacity = 64;
    CHECK(bno055_stream_start(h, 0.0, 64, true));
    CHECK(!bno055_stream_start(h, 0.0, 64, true));
    CHECK(!bno055_stream_start_config(h, &config));
    CHECK(bno055_stream_fd(h) >= 0);
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        n = bno055_stream_read(h, samples, ARRAY_LEN(samples), 50);
        for (i = 0; i < n; ++i) {
            /* The first sample has no predecessor to compare with. Counting with `total` carries
               the comparison across from one batch to the next. */
            if (total + i > 0) {
                /* Every number that is skipped must be explained by samples missed on the chip or
                   dropped from the ring. After sequence 10, with 1 missed and 2 dropped, the next
                   must be 14. */
                CHECK(samples[i].sequence == last_seq + 1 + samples[i].missed_before + samples[i].dropped_before);
                CHECK(samples[i].timestamp_ns > last_ts);
            }
            CHECK(samples[i].confirmed);
            /* Rotation changes the direction of gravity but not its length, so the squared length
               must stay near 9.80665 squared, 96.17. The tolerance of 0.2 allows about 0.01 in the
               length, which is one count. */
            CHECK_NEAR(samples[i].gravity.x * samples[i].gravity.x + samples[i].gravity.y * samples[i].gravity.y +
                           samples[i].gravity.z * samples[i].gravity.z,
                       96.17, 0.2);
            last_seq = samples[i].sequence;
            last_ts = samples[i].timestamp_ns;
        }
        total += n;
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < 700);
    /* 700 ms at about 10.1 ms per sample bring some 69 samples; 40 leaves room for delays on a
       busy machine. */
    CHECK(total >= 40);
    /* Timestamps use the monotonic clock, so they can be compared with `now`, and no sample may be
       dated in the future. */
    CHECK(last_ts <= (int64_t)now.tv_sec * 1000000000 + now.tv_nsec);
    CHECK(bno055_stream_stats(h, &stats));
    CHECK(stats.delivered >= total);
    CHECK(stats.corrupted == 0);
    /* The stream must measure the chip's real period. The nominal 10 ms at a clock 1% slow is
       about 10.1 ms, so a result of exactly 10 ms, the nominal rate taken for granted, would fail. */
    CHECK(stats.period_ns > 10000000 && stats.period_ns < 10200000);

    /* Bit flips on the wire: caught, never delivered (gravity stays g). */
    velorin_sim_chip_set_read_bit_flips(c, 0.1, 7, 1);
    /* Takes out samples that were queued before the flips began; they are not counted or checked
       in the loop below. */
    n = bno055_stream_read(h, samples, ARRAY_LEN(samples), 0);
    total = 0;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        n = bno055_stream_read(h, samples, ARRAY_LEN(samples), 50);
        for (i = 0; i < n; ++i)
            CHECK_NEAR(samples[i].gravity.x * samples[i].gravity.x + samples[i].gravity.y * samples[i].gravity.y +
                           samples[i].gravity.z * samples[i].gravity.z,
                       96.17, 0.2);
        total += n;
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < 500);
    velorin_sim_chip_set_read_bit_flips(c, 0.0, -1, 1);
    CHECK(total >= 30);
    CHECK(bno055_stream_stats(h, &stats));
    /* Both sides must have seen damage: the chip model flipped bits and the stream noticed some.
       Without this, the gravity checks above could pass simply because nothing had been disturbed. */
    CHECK(stats.corrupted > 0);
    CHECK(velorin_sim_chip_corrupted_reads(c) > 0);

    bno055_stream_stop(h);
    bno055_stream_stop(h);
    bno055_destroy(h);
    /* The motion drives the chip, so it is stopped before the chip is released. */
    velorin_sim_motion_stop(motion);
    velorin_sim_i2c_remove(path);
    velorin_sim_chip_release(c);

    CHECK(!bno055_stream_start(NULL, 0.0, 0, true));
    CHECK(!bno055_stream_start_config(NULL, &config));
    bno055_stream_config_init(NULL);
    /* A null handle gives an empty result here and -1 as the descriptor, since 0 would be a valid
       descriptor. */
    CHECK(bno055_stream_read(NULL, samples, 1, 0) == 0);
    CHECK(!bno055_stream_stats(NULL, &stats));
    CHECK(bno055_stream_fd(NULL) == -1);
    bno055_stream_stop(NULL);
}

/* Most groups use the shared chip without testing for it, so this table may be run only when
   sim_available() returns true. */
const struct test_group sim_groups[] = {
    {"bring_up_and_modes", test_bring_up_and_modes},
    {"get_mode_ambiguity", test_get_mode_ambiguity},
    {"reads", test_reads},
    {"no_chip_at_address", test_no_chip_at_address},
    {"attach_and_error_reasons", test_attach_and_error_reasons},
    {"calibration_status", test_calibration_status},
    {"calibration_files", test_calibration_files},
    {"auto_calibration", test_auto_calibration},
    {"diagnostics", test_diagnostics},
    {"interrupt_reader", test_interrupt_reader},
    {"interrupt_engine", test_interrupt_engine},
    {"status_and_self_test", test_status_and_self_test},
    {"sensor_settings", test_sensor_settings},
    {"interrupt_reader_without_user_data", test_interrupt_reader_without_user_data},
    {"interrupt_reader_null_callback", test_interrupt_reader_null_callback},
    {"destroy_while_reading", test_destroy_while_reading},
    {"uart", test_uart},
    {"default_bus", test_default_bus},
    {"stream", test_stream},
};
const size_t sim_group_count = ARRAY_LEN(sim_groups);

#else /* no virtual chip in this build (sanitizer runtimes and the shim do not mix) */

bool sim_available(void) { return false; }
/* C has no empty arrays, so a placeholder entry stands here. Its function is null and must not be
   called, which is why the count below is a plain 0 and not the array's length of 1. */
const struct test_group sim_groups[] = {{"", NULL}};
const size_t sim_group_count = 0;

#endif
