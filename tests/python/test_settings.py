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


def test_an_unreadable_chip_raises(velorin, device, chip):
    assert device.begin(velorin.AMG)
    chip.set_present(False)
    with pytest.raises(RuntimeError, match="Failed to get the sensor settings"):
        device.get_gyro_settings()
