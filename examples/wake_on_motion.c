/* Print a reading each time the sensor starts moving, woken by the chip's
 * any-motion interrupt on its INT pin (wired to a GPIO line), through the C
 * interface.
 *
 *   wake_on_motion [DEVICE] [GPIO_LINE] [SECONDS]   defaults: /dev/i2c-1, 17, 10
 *
 * On the virtual sensor (datasheet interrupt pin; moves 1 s, rests 1 s):
 *   LD_PRELOAD=build/sim/libvelorin_sim_preload.so VELORIN_SIM_I2C=/dev/i2c-1 VELORIN_SIM_MOTION=1 \
 *   VELORIN_SIM_GPIO=1 VELORIN_SIM_INT=latched VELORIN_SIM_MOVE_REST=1,1 build/examples/wake_on_motion_c
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <velorin/bno055_c.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int motions = 0;

/* Runs on the reader's thread, once per edge of the INT line. */
static void on_motion(const bno055_raw_sensor_data_t* data, uint8_t status, void* user_data) {
    (void)user_data;
    pthread_mutex_lock(&lock);
    ++motions;
    printf("motion #%d (status 0x%02X)  accel %6.2f %6.2f %6.2f\n", motions, status, data->accel.x,
           data->accel.y, data->accel.z);
    fflush(stdout);
    pthread_mutex_unlock(&lock);
}

int main(int argc, char** argv) {
    const char* device = argc > 1 ? argv[1] : "/dev/i2c-1";
    const int line = argc > 2 ? atoi(argv[2]) : 17;
    const double seconds = argc > 3 ? atof(argv[3]) : 10.0;
    struct timespec wait;
    int result;

    bno055_t* imu = bno055_create_i2c(0x28, device);
    if (imu == NULL || !bno055_begin(imu, BNO055_OPMODE_NDOF)) {
        fprintf(stderr, "no BNO055 found on %s\n", device);
        bno055_destroy(imu);
        return 1;
    }
    /* Slope threshold 0.5 m/s2, two points in a row, all axes. */
    result = bno055_configure_accel_any_motion(imu, 0.5, 2, BNO055_AXES_ALL);
    if (result != BNO055_OK || !bno055_enable_interrupt(imu, BNO055_INT_ACCEL_ANY_MOTION, true)) {
        fprintf(stderr, "the any-motion interrupt could not be set up (%d)\n", result);
        bno055_destroy(imu);
        return 1;
    }
    if (!bno055_start_interrupt_event_reading(imu, line, on_motion, NULL)) {
        fprintf(stderr, "the interrupt reader could not be started on GPIO line %d\n", line);
        bno055_destroy(imu);
        return 1;
    }
    wait.tv_sec = (time_t)seconds;
    wait.tv_nsec = (long)((seconds - (double)wait.tv_sec) * 1e9);
    nanosleep(&wait, NULL);
    bno055_stop_interrupt_driven_reading(imu);
    bno055_destroy(imu);
    return 0;
}
