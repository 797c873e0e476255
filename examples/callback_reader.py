#!/usr/bin/env python3
"""Let a background reader call you with each new reading.

The reader polls the chip at a fixed rate on its own thread and calls your
function with every reading (all outputs from one bus transaction). With
--gpio PIN it is woken by the chip's interrupt line on that sysfs GPIO line
instead, and hands over the raw sensors.

On the virtual sensor:  velorin sim -- python3 examples/callback_reader.py --seconds 2
"""

import argparse
import sys
import threading
import time

import velorin


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--device", default="/dev/i2c-1", help="I2C bus node (default /dev/i2c-1)")
    parser.add_argument("--rate", type=float, default=20.0, help="readings per second (default 20)")
    parser.add_argument("--seconds", type=float, default=3.0, help="how long to run (default 3)")
    parser.add_argument("--gpio", type=int, help="GPIO line wired to the chip's INT pin")
    args = parser.parse_args()

    imu = velorin.BNO055(0x28, args.device)
    if not imu.begin(velorin.OpMode.NDOF):
        print(f"no BNO055 found on {args.device}", file=sys.stderr)
        return 1

    count = 0
    lock = threading.Lock()

    # Runs on the reader's thread. Keep it short; it must not stop its own reader.
    def on_reading(data: velorin.AllData) -> None:
        nonlocal count
        e = velorin.to_euler_degrees(data.quat)
        with lock:
            count += 1
            n = count
        print(f"#{n:4d} heading {e.z:6.1f}  roll {e.x:6.1f}  pitch {e.y:6.1f}", flush=True)

    def on_raw(data: velorin.RawSensorData) -> None:
        nonlocal count
        with lock:
            count += 1
            n = count
        a = data.accel
        print(f"#{n:4d} accel {a.x:6.2f} {a.y:6.2f} {a.z:6.2f} m/s^2", flush=True)

    if args.gpio is None:
        imu.start_async_reading(args.rate, on_reading)
        stop = imu.stop_async_reading
    else:
        imu.start_interrupt_driven_reading(args.gpio, on_raw)
        stop = imu.stop_interrupt_driven_reading

    try:
        time.sleep(args.seconds)  # the main thread is free for other work meanwhile
    except KeyboardInterrupt:
        pass
    stop()  # waits for the reader's thread: no callback runs after this
    print(f"{count} readings in {args.seconds:g} s")
    return 0 if count > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
