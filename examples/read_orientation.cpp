// Read the sensor's orientation a few times a second and print it.
//
//   read_orientation [DEVICE] [COUNT]      defaults: /dev/i2c-1, 20 readings
//
// On the virtual sensor:  velorin sim -- build/examples/read_orientation_cpp
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <velorin/bno055.hpp>

int main(int argc, char** argv) {
    const std::string device = argc > 1 ? argv[1] : "/dev/i2c-1";
    const int count = argc > 2 ? std::atoi(argv[2]) : 20;

    // Constructing opens nothing; begin() finds the chip at 0x28, resets it and
    // starts full sensor fusion (NDOF). It takes under a second.
    velorin::BNO055 imu(0x28, device);
    if (!imu.begin(velorin::OpMode::NDOF)) {
        std::fprintf(stderr, "no BNO055 found on %s\n", device.c_str());
        return 1;
    }

    for (int i = 0; i < count; ++i) {
        // Every output from one bus transaction; empty if the read failed
        // (after the driver's own retries).
        if (const auto data = imu.getAllDataNoexcept()) {
            const velorin::Vector3 e = velorin::toEulerDegrees(data->quat);  // x roll, y pitch, z yaw
            std::printf("heading %6.1f  roll %6.1f  pitch %6.1f  accel z %5.2f m/s^2  temp %d C\n", e.z, e.x,
                        e.y, data->accel.z, data->temp);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}
