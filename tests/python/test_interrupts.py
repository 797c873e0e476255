"""The interrupt engine from Python: configuration in physical units and its
errors, enables, the status byte and the latch, and the event form of the
interrupt-driven reader on a chip whose INT pin latches."""

from __future__ import annotations

import threading
import time

import pytest

INT_MSK, INT_EN = 0x0F, 0x10
ACC_AM_THRES, ACC_NM_THRES, ACC_HG_THRES, GYR_AM_THRES, GYR_HR_X_SET = 0x11, 0x15, 0x14, 0x1E, 0x18
STILL = (0.0, 0.0, 9.81)
JOLT = (2.0, 0.0, 9.81)


@pytest.fixture
def amg(velorin, device):
    assert device.begin(velorin.AMG)
    return device


@pytest.mark.parametrize("call, register, value", [
    (lambda d: d.configure_accel_any_motion(0.766, samples=2), ACC_AM_THRES, 10),
    (lambda d: d.configure_accel_no_motion(0.766, duration_s=5), ACC_NM_THRES, 10),
    (lambda d: d.configure_accel_high_g(19.6, duration_s=0.01, axes="x"), ACC_HG_THRES, 128),
    (lambda d: d.configure_gyro_any_motion(8.0, samples=8), GYR_AM_THRES, 8),
    (lambda d: d.configure_gyro_high_rate(125.0, duration_s=0.01), GYR_HR_X_SET, 2),
])
def test_each_source_reaches_its_register(amg, chip, call, register, value):
    call(amg)
    assert chip.register(register, page=1) == value
    assert chip.mode == 0x07  # back in AMG


@pytest.mark.parametrize("call, text", [
    (lambda d: d.configure_accel_any_motion(50.0), "accelerometer any-motion threshold"),
    (lambda d: d.configure_accel_any_motion(0.5, samples=0), "accelerometer any-motion samples"),
    (lambda d: d.configure_accel_any_motion(0.5, axes="xw"), "axes must be letters"),
    (lambda d: d.configure_accel_any_motion(0.5, axes="xx"), "axes must be letters"),
    (lambda d: d.configure_accel_no_motion(0.1, duration_s=0.2), "no-motion duration"),
    (lambda d: d.configure_accel_high_g(20.0, duration_s=5), "high-g duration"),
    (lambda d: d.configure_gyro_any_motion(4.0, samples=3), "gyroscope any-motion samples"),
    (lambda d: d.configure_gyro_high_rate(100.0, hysteresis=7), "gyroscope high-rate hysteresis"),
])
def test_out_of_range_is_a_value_error_and_writes_nothing(amg, chip, call, text):
    before = chip.register(ACC_AM_THRES, page=1)
    with pytest.raises(ValueError, match=text):
        call(amg)
    assert chip.register(ACC_AM_THRES, page=1) == before


def test_enable_route_status_and_latch(velorin, amg, chip):
    src = velorin.InterruptSource
    amg.configure_accel_any_motion(0.766, samples=1)
    amg.enable_interrupt(src.AccelAnyMotion)
    amg.enable_interrupt(src.AccelHighG, route_to_pin=False)
    assert (chip.register(INT_EN, page=1), chip.register(INT_MSK, page=1)) == (0x60, 0x40)
    assert (amg.enabled_interrupts(), amg.routed_interrupts()) == (0x60, 0x40)
    for accel in (STILL, JOLT):
        chip.sample(accel)
    assert chip.interrupt_pin
    assert amg.read_interrupt_status() == int(src.AccelAnyMotion)
    assert amg.read_interrupt_status() == 0
    assert amg.clear_interrupt_latch()
    assert not chip.interrupt_pin
    amg.disable_interrupt(src.AccelAnyMotion)
    assert chip.register(INT_EN, page=1) == 0x20


@pytest.mark.parametrize("gpio_chip", [None, "gpiochip0"])
def test_event_reader_sees_each_start_of_motion(velorin, sim, amg, chip, gpio_chip):
    pin = 40
    chip.wire_interrupt_pin(pin)
    amg.configure_accel_any_motion(0.766, samples=1)
    amg.enable_interrupt(velorin.InterruptSource.AccelAnyMotion)
    events, arrived = [], threading.Condition()

    def on_event(event):
        with arrived:
            events.append((event.status, event.fired(velorin.InterruptSource.AccelAnyMotion),
                           repr(event), event.timestamp_ns))
            arrived.notify_all()

    try:
        assert amg.start_interrupt_event_reading(pin, on_event, gpio_chip=gpio_chip)
        for n in range(1, 4):
            for accel in (STILL, STILL, JOLT):
                chip.sample(accel)
            with arrived:
                assert arrived.wait_for(lambda: len(events) >= n, timeout=5)
        # Resting: nothing more.
        for _ in range(20):
            chip.sample(STILL)
        time.sleep(0.2)
    finally:
        amg.stop_interrupt_driven_reading()
        chip.wire_interrupt_pin(-1)
    assert len(events) == 3
    assert all(status == 0x40 and fired for status, fired, _, _ in events)
    # Kernel timestamps on the character device only; sysfs has none.
    assert all((stamp > 0) == (gpio_chip is not None) for *_, stamp in events)
    assert events[0][2].startswith("<InterruptEvent status=0x40 data=<RawSensorData")
    assert not chip.interrupt_pin
