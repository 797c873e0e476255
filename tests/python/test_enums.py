"""The three enumerations: members, values, names, exports and conversions."""

from __future__ import annotations

import pytest

OP_MODES = [
    ("Config", 0), ("AccOnly", 1), ("MagOnly", 2), ("GyroOnly", 3), ("AccMag", 4),
    ("AccGyro", 5), ("MagGyro", 6), ("AMG", 7), ("IMUPlus", 8), ("Compass", 9),
    ("M4G", 10), ("NDOF_FMC_Off", 11), ("NDOF", 12),
]

# member, AxisMapConfig value, name that value reports, AxisMapSign value
PLACEMENTS = [
    ("P0", 0x21, "P0", 0x04),
    ("P1", 0x24, "P1", 0x00),
    ("P2", 0x24, "P1", 0x06),
    ("P3", 0x21, "P0", 0x02),
    ("P4", 0x24, "P1", 0x03),
    ("P5", 0x21, "P0", 0x01),
    ("P6", 0x21, "P0", 0x07),
    ("P7", 0x24, "P1", 0x05),
]


class TestOpMode:
    @pytest.mark.parametrize("name, value", OP_MODES)
    def test_member(self, velorin, name, value):
        member = getattr(velorin.OpMode, name)
        assert member.value == value
        assert int(member) == value
        assert member.name == name
        assert velorin.OpMode(value) == member
        assert getattr(velorin, name) is member
        assert str(member) == f"OpMode.{name}"
        assert repr(member) == f"<OpMode.{name}: {value}>"

    def test_members_in_order(self, velorin):
        assert [(n, int(m)) for n, m in velorin.OpMode.__members__.items()] == OP_MODES

    def test_member_is_usable_as_an_index(self, velorin):
        assert [10, 11, 12, 13][velorin.OpMode.AccOnly] == 11

    def test_members_compare_only_with_members(self, velorin):
        assert velorin.NDOF is velorin.OpMode.NDOF
        assert velorin.OpMode.NDOF == velorin.OpMode.NDOF
        assert velorin.OpMode.NDOF != velorin.OpMode.Config
        assert not (velorin.OpMode.NDOF == 12)
        assert velorin.OpMode.NDOF != 12

    def test_hashable(self, velorin):
        table = {velorin.OpMode.NDOF: "fusion", velorin.OpMode.Config: "config"}
        assert table[velorin.OpMode(12)] == "fusion"

    def test_unknown_value_has_placeholder_name(self, velorin):
        member = velorin.OpMode(99)
        assert member.name == "???"
        assert int(member) == 99

    @pytest.mark.parametrize("value", [256, -1, 1.0, "NDOF", None])
    def test_construction_out_of_range_or_wrong_type(self, velorin, value):
        with pytest.raises(TypeError):
            velorin.OpMode(value)

    @pytest.mark.parametrize("operation", [
        lambda a, b: a < b, lambda a, b: a | b, lambda a, b: a + b, lambda a, b: ~a,
    ])
    def test_no_ordering_bitwise_or_arithmetic(self, velorin, operation):
        with pytest.raises(TypeError):
            operation(velorin.OpMode.AccOnly, velorin.OpMode.MagOnly)


class TestAxisMaps:
    @pytest.mark.parametrize("member, config, config_name, sign", PLACEMENTS)
    def test_axis_map_config(self, velorin, member, config, config_name, sign):
        value = getattr(velorin.AxisMapConfig, member)
        assert int(value) == config
        assert value.name == config_name
        assert str(value) == f"AxisMapConfig.{config_name}"

    @pytest.mark.parametrize("member, config, config_name, sign", PLACEMENTS)
    def test_axis_map_sign(self, velorin, member, config, config_name, sign):
        value = getattr(velorin.AxisMapSign, member)
        assert int(value) == sign
        assert value.name == member
        assert getattr(velorin, member) is value

    def test_equal_config_values_compare_equal(self, velorin):
        c = velorin.AxisMapConfig
        assert c.P1 == c.P2 == c.P4 == c.P7
        assert c.P0 == c.P3 == c.P5 == c.P6
        assert c.P0 != c.P1

    def test_members_table_keeps_every_name(self, velorin):
        assert list(velorin.AxisMapConfig.__members__) == [f"P{i}" for i in range(8)]
        assert list(velorin.AxisMapSign.__members__) == [f"P{i}" for i in range(8)]

    def test_module_level_placement_is_not_the_config_member(self, velorin):
        assert velorin.P0 is velorin.AxisMapSign.P0
        assert velorin.P0 is not velorin.AxisMapConfig.P0
        assert int(velorin.P0) == 4

    def test_enumerations_do_not_mix(self, velorin):
        assert velorin.AxisMapSign.P1 != velorin.OpMode.Config  # both 0
        assert velorin.AxisMapConfig.P0 != velorin.AxisMapSign.P0
