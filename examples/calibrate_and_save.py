#!/usr/bin/env python3
"""Calibrate the sensor, save its offsets to a file, and restore them.

The BNO055 forgets its calibration at every power-up or reset. Calibrate once
(move the sensor as the hints say until all four levels reach 3), keep the 22
offset bytes in a file, and load them at start-up from then on.

On the virtual sensor:  velorin sim -- python3 examples/calibrate_and_save.py
"""

import argparse
import sys
import time

import velorin

HINTS = {
    "gyro": "leave the sensor still for a few seconds",
    "accel": "hold it still in six positions, each face up then down",
    "mag": "move it through a figure-eight in the air",
    "sys": "keep moving it gently",
}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--device", default="/dev/i2c-1", help="I2C bus node (default /dev/i2c-1)")
    parser.add_argument("--file", default="bno055_calibration.bin", help="where to keep the offsets")
    parser.add_argument("--timeout", type=float, default=120.0, help="give up after this many seconds")
    args = parser.parse_args()

    imu = velorin.BNO055(0x28, args.device)
    if not imu.begin(velorin.OpMode.NDOF):
        print(f"no BNO055 found on {args.device}", file=sys.stderr)
        return 1

    # 1. Calibrate: watch the four levels (0..3) rise while the sensor moves.
    deadline = time.monotonic() + args.timeout
    while True:
        cal = imu.get_calibration_status()
        if cal is not None:
            print(f"sys {cal.sys}  gyro {cal.gyro}  accel {cal.accel}  mag {cal.mag}")
            if cal.is_fully_calibrated():
                break
            todo = [name for name in ("gyro", "accel", "mag", "sys") if getattr(cal, name) < 3]
            print("   next:", HINTS[todo[0]])
        if time.monotonic() > deadline:
            print("not fully calibrated in time", file=sys.stderr)
            return 1
        time.sleep(0.5)

    # 2. Save: exactly the 22 offset bytes, written atomically.
    if not imu.save_calibration_file(args.file):
        print(f"could not write {args.file}", file=sys.stderr)
        return 1
    saved = imu.get_sensor_offsets()
    print(f"saved offsets to {args.file}: {bytes(saved).hex(' ')}")

    # 3. Restore: a reset (like a power cycle) clears the offsets; loading the
    #    file puts them back. With enable_auto_calibration(file), every begin()
    #    does this by itself.
    imu.enable_auto_calibration(args.file)
    if not imu.begin(velorin.OpMode.NDOF):
        print("bring-up after the reset failed", file=sys.stderr)
        return 1
    restored = imu.get_sensor_offsets()
    print(f"after reset + auto-calibration: {bytes(restored).hex(' ')}")
    if restored != saved:
        print("the restored offsets differ from the saved ones", file=sys.stderr)
        return 1
    print("calibration restored")
    return 0


if __name__ == "__main__":
    sys.exit(main())
