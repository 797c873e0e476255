/* Read the sensor's orientation a few times a second, through the C interface.
 *
 *   read_orientation [DEVICE] [COUNT]      defaults: /dev/i2c-1, 20 readings
 *
 * On the virtual sensor:  velorin sim -- build/examples/read_orientation_c
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <velorin/bno055_c.h>

int main(int argc, char** argv) {
    const char* device = argc > 1 ? argv[1] : "/dev/i2c-1";
    const int count = argc > 2 ? atoi(argv[2]) : 20;
    const struct timespec pause = {0, 100 * 1000 * 1000}; /* 100 ms */
    int i;

    /* A handle opens nothing yet; bno055_begin finds and configures the chip. */
    bno055_t* imu = bno055_create_i2c(0x28, device);
    if (imu == NULL || !bno055_begin(imu, BNO055_OPMODE_NDOF)) {
        fprintf(stderr, "no BNO055 found on %s\n", device);
        bno055_destroy(imu);
        return 1;
    }

    for (i = 0; i < count; ++i) {
        bno055_quaternion_t q;
        bno055_calibration_status_t cal;
        /* Each getter is one bus transaction and returns false on failure. */
        if (bno055_get_quaternion(imu, &q)) {
            const bno055_vector3_t e = bno055_to_euler_degrees(&q); /* x roll, y pitch, z yaw */
            printf("heading %6.1f  roll %6.1f  pitch %6.1f", e.z, e.x, e.y);
            if (bno055_get_calibration_status(imu, &cal)) {
                printf("  calibration sys %u gyro %u accel %u mag %u", cal.sys, cal.gyro, cal.accel, cal.mag);
            }
            printf("\n");
        }
        nanosleep(&pause, NULL);
    }

    bno055_destroy(imu); /* closes the bus and frees the handle */
    return 0;
}
