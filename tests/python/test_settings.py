"""Sensor settings from Python: typed values, read back, kept across a
recovery, in force only in the non-fusion modes."""

from __future__ import annotations

import time

import pytest


def test_round_trip(velorin, device, chip):
    assert device.begin(velorin.AMG)
    assert device.sensor_settings_in_force()
    device.set_accel_settings(velorin.AccelSettings(range=velorin.AccelRange.G8,
                                                    bandwidth=velorin.AccelBandwidth.Hz250))
    device.set_gyro_settings(velorin.GyroSettings(range=velorin.GyroRange.Dps500,
                                                  power=velorin.GyroPowerMode.FastPowerUp))
    device.set_mag_settings(velorin.MagSettings(rate=velorin.MagRate.Hz25,
                                                operation=velorin.MagOperationMode.EnhancedRegular))
    a, g, m = device.get_accel_settings(), device.get_gyro_settings(), device.get_mag_settings()
    assert (a.range, a.bandwidth, a.power) == (velorin.AccelRange.G8, velorin.AccelBandwidth.Hz250,
                                               velorin.AccelPowerMode.Normal)
    assert (g.range, g.power) == (velorin.GyroRange.Dps500, velorin.GyroPowerMode.FastPowerUp)
    assert (m.rate, m.operation) == (velorin.MagRate.Hz25, velorin.MagOperationMode.EnhancedRegular)
    assert repr(a).startswith("<AccelSettings range=AccelRange.G8")
    assert chip.register(0x08, page=1) == 0x02 | (5 << 2)
    assert chip.mode == 0x07


def test_defaults_and_fusion_modes(velorin, device):
    assert device.begin(velorin.NDOF)
    assert not device.sensor_settings_in_force()
    s = device.get_accel_settings()
    assert (s.range, s.bandwidth) == (velorin.AccelRange.G4, velorin.AccelBandwidth.Hz62_5)
    device.set_accel_settings(velorin.AccelSettings(range=velorin.AccelRange.G2))  # kept, not in force
    assert device.get_accel_settings().range == velorin.AccelRange.G2


@pytest.mark.parametrize("mode, setting, rate", [
    ("NDOF", None, 100.0),
    ("M4G", None, 50.0),
    ("Compass", None, 20.0),
    ("AMG", None, 1000.0),  # begin's AMG set-up
    ("AccOnly", ("set_accel_settings", "AccelSettings", "bandwidth", "AccelBandwidth", "Hz31_25"), 31.25),
    ("GyroOnly", ("set_gyro_settings", "GyroSettings", "bandwidth", "GyroBandwidth", "Hz116"), 116.0),
    ("MagOnly", ("set_mag_settings", "MagSettings", "rate", "MagRate", "Hz15"), 15.0),
])
def test_output_rate_follows_the_mode_and_the_settings(velorin, device, mode, setting, rate):
    assert device.begin(getattr(velorin, mode))
    if setting:
        method, settings, field, enum, value = setting
        getattr(device, method)(getattr(velorin, settings)(**{field: getattr(getattr(velorin, enum), value)}))
    assert device.output_rate() == pytest.approx(rate)


def test_an_unreadable_chip_raises(velorin, device, chip):
    assert device.begin(velorin.AMG)
    chip.set_present(False)
    with pytest.raises(RuntimeError, match="Failed to get the sensor settings"):
        device.get_gyro_settings()
