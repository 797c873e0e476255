#!/usr/bin/env python3
"""Read the sensor's orientation a few times a second and print it.

On a board:             python3 examples/read_orientation.py --device /dev/i2c-1
On the virtual sensor:  velorin sim -- python3 examples/read_orientation.py
"""

import argparse
import sys
import time

import velorin


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--device", default="/dev/i2c-1", help="I2C bus node (default /dev/i2c-1)")
    parser.add_argument("--address", type=lambda s: int(s, 0), default=0x28,
                        help="I2C address: 0x28, or 0x29 with the ADR pin high")
    parser.add_argument("--count", type=int, default=20, help="how many readings (default 20)")
    parser.add_argument("--rate", type=float, default=10.0, help="readings per second (default 10)")
    args = parser.parse_args()

    # Constructing opens nothing; begin() finds the chip, resets it and puts it
    # into NDOF mode (full sensor fusion). It takes under a second.
    imu = velorin.BNO055(args.address, args.device)
    if not imu.begin(velorin.OpMode.NDOF):
        print(f"no BNO055 found at {args.address:#04x} on {args.device}", file=sys.stderr)
        return 1

    for _ in range(args.count):
        # One bus transaction gives every output at the same instant; None if
        # the read failed (the driver has already retried).
        data = imu.get_all_data()
        if data is not None:
            # The quaternion is the chip's orientation; to_euler_degrees turns
            # it into roll (x), pitch (y) and yaw/heading (z) in degrees.
            e = velorin.to_euler_degrees(data.quat)
            cal = imu.get_calibration_status()
            levels = f"sys {cal.sys} gyro {cal.gyro} accel {cal.accel} mag {cal.mag}" if cal else "?"
            print(f"heading {e.z:6.1f}  roll {e.x:6.1f}  pitch {e.y:6.1f}  "
                  f"temp {data.temp} C  calibration {levels}")
        time.sleep(1.0 / args.rate)
    return 0


if __name__ == "__main__":
    sys.exit(main())
