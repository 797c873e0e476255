"""Print a reading each time the sensor starts moving, woken by the chip's
any-motion interrupt on its INT pin (wired to a GPIO line).

    python3 wake_on_motion.py [--gpio LINE] [--threshold M/S2] [--seconds S]

On the virtual sensor, with its datasheet interrupt pin and a sensor that
moves for a second and rests for a second:

    LD_PRELOAD=build/sim/libvelorin_sim_preload.so VELORIN_SIM_I2C=/dev/i2c-1 \
    VELORIN_SIM_MOTION=1 VELORIN_SIM_GPIO=1 VELORIN_SIM_INT=latched VELORIN_SIM_MOVE_REST=1,1 \
    .venv/bin/python examples/wake_on_motion.py
"""

import argparse
import threading
import time

import velorin


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--device", default="/dev/i2c-1")
    parser.add_argument("--gpio", type=int, default=17, help="GPIO line wired to the chip's INT pin")
    parser.add_argument("--threshold", type=float, default=0.5, help="any-motion slope threshold, m/s²")
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()

    imu = velorin.BNO055(0x28, args.device)
    if not imu.begin(velorin.NDOF):
        print(f"no BNO055 found on {args.device}")
        return 1
    # The threshold is converted for the accelerometer range in force; two
    # slope points in a row above it start a motion.
    imu.configure_accel_any_motion(args.threshold, samples=2)
    imu.enable_interrupt(velorin.InterruptSource.AccelAnyMotion)  # enabled and routed to INT

    lock = threading.Lock()
    count = 0

    def on_motion(event: velorin.InterruptEvent) -> None:
        nonlocal count
        with lock:
            count += 1
            a = event.data.accel
            print(f"motion #{count} (status 0x{event.status:02X})  accel {a.x:6.2f} {a.y:6.2f} {a.z:6.2f}",
                  flush=True)

    # The reader releases the chip's latched INT pin after each edge.
    if not imu.start_interrupt_event_reading(args.gpio, on_motion):
        print(f"the interrupt reader could not be started on GPIO line {args.gpio}")
        return 1
    try:
        time.sleep(args.seconds)
    except KeyboardInterrupt:
        pass
    imu.stop_interrupt_driven_reading()
    imu.disable_interrupt(velorin.InterruptSource.AccelAnyMotion)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
