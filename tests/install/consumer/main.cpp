// Builds against an installed velorin and converts one quaternion.
#include <velorin/bno055.hpp>

#include <cstdio>

int main() {
    const velorin::Vector3 e = velorin::toEulerDegrees(velorin::Quaternion{});
    // The named bus node is expected to be absent, so construction has to survive that and the
    // read below has to come back empty for exit status 0.
    velorin::BNO055 imu(0x28, "/dev/i2c-velorin-consumer-missing");
    imu.setLogger([](velorin::LogLevel, std::string_view) {});
    const bool found = imu.getAccelerometerNoexcept().has_value();
    std::printf("%g %g %g %d\n", e.x, e.y, e.z, found);
    return (e.x == 0 && e.y == 0 && e.z == 0 && !found) ? 0 : 1;
}
