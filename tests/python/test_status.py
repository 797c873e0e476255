"""Status, identity and the self-test from Python."""

from __future__ import annotations

import pytest


def test_identity_and_status(velorin, device):
    assert device.begin(velorin.NDOF)
    ident = device.get_identity()
    assert (ident.chip_id, ident.accel_id, ident.mag_id, ident.gyro_id) == (0xA0, 0xFB, 0x32, 0x0F)
    assert ident.software_revision == 0x0308
    assert repr(ident).startswith("<ChipIdentity chip=0xA0 accel=0xFB")
    st = device.get_system_status()
    assert (st.status, st.status_text, st.error, st.clock_busy) == (5, "fusion algorithm running", 0, False)
    post = device.get_self_test_result()
    assert post.passed and post.mcu


@pytest.mark.parametrize("passed_bits, part", [(0x0F, None), (0x0E, "accel"), (0x0D, "mag"), (0x0B, "gyro")])
def test_built_in_self_test_per_part(velorin, device, chip, passed_bits, part):
    assert device.begin(velorin.AMG)
    chip.set_self_test(passed_bits, 30)
    result = device.run_self_test()
    assert result.passed is (part is None)
    assert result.bits == passed_bits
    if part:
        assert getattr(result, part) is False
    assert chip.mode == 0x07


def test_a_bad_setting_shows_as_a_system_error(velorin, device, chip):
    assert device.begin(velorin.GyroOnly)
    chip.bus_write(0x3E, 0x01)  # low-power mode, which needs the accelerometer
    st = device.get_system_status()
    assert (st.status, st.status_text) == (1, "system error")
    assert (st.error, st.error_text) == (7, "low-power mode not available for the selected operating mode")


def test_unreadable_status_raises(velorin, device, chip):
    assert device.begin(velorin.AMG)
    chip.set_present(False)
    with pytest.raises(RuntimeError, match="Failed to get SYS_STATUS"):
        device.get_system_status()
