// The virtual chip's flat C interface (used from Python through ctypes).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "sim/capi/sim_c.h"
#include "support/sim_fixture.hpp"

namespace {

// Both handles reach one chip: what is written through the one from add shows up through the one
// from find. Each handle is released separately, and the bus is removed by its path.
TEST(SimCApi, BusChipsCanBeFoundAndDriven) {
    velorin_sim_chip* chip = velorin_sim_i2c_add("/dev/i2c-velorin-c-api", 5);
    ASSERT_NE(chip, nullptr);
    velorin_sim_chip* found = velorin_sim_i2c_find("/dev/i2c-velorin-c-api", 0x28);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(velorin_sim_i2c_find("/dev/i2c-velorin-c-api", 0x29), nullptr);

    EXPECT_EQ(velorin_sim_chip_set_register(chip, 0, 0x3D, 0x0C), 0);
    EXPECT_EQ(velorin_sim_chip_mode(found), 0x0C);
    EXPECT_EQ(velorin_sim_chip_get_register(found, 1, 0x08), 0x0D);
    // The register map has pages 0 and 1, so page 2 is refused with -1; setters return 0 on
    // success.
    EXPECT_EQ(velorin_sim_chip_set_register(chip, 2, 0x00, 0), -1);
    EXPECT_EQ(velorin_sim_chip_set_identity(chip, 0x55), 0);
    EXPECT_EQ(velorin_sim_chip_get_register(found, 0, 0x00), 0x55);

    // The block covers registers 0x08 to 0x34. Filling each byte with its own index shows a shift
    // at once: the last byte, index 44, must land at 0x08 + 44 = 0x34.
    unsigned char block[45];
    for (int i = 0; i < 45; ++i) block[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(velorin_sim_chip_set_output_block(chip, block), 0);
    EXPECT_EQ(velorin_sim_chip_get_register(found, 0, 0x34), 44);
    EXPECT_EQ(velorin_sim_chip_reset_count(chip), 0);

    velorin_sim_chip_release(found);
    velorin_sim_chip_release(chip);
    EXPECT_EQ(velorin_sim_i2c_remove("/dev/i2c-velorin-c-api"), 0);
    // A second removal finds no such bus and reports -1 rather than success.
    EXPECT_EQ(velorin_sim_i2c_remove("/dev/i2c-velorin-c-api"), -1);
    EXPECT_EQ(velorin_sim_chip_mode(nullptr), -1);
}

TEST(SimCApi, OutputsAndNodesByAddress) {
    const char* path = "/dev/i2c-velorin-c-api-outputs";
    velorin_sim_chip* chip = velorin_sim_i2c_add_at(path, 0x29, 5);
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(velorin_sim_i2c_find(path, 0x28), nullptr);
    // I2C addresses have 7 bits, so 0x80 is just past the range and no chip is made.
    EXPECT_EQ(velorin_sim_i2c_add_at(path, 0x80, 5), nullptr);
    // A known node with nothing open counts 0, which differs from the -1 of an unknown path.
    EXPECT_EQ(velorin_sim_i2c_open_files(path), 0);
    EXPECT_EQ(velorin_sim_i2c_open_files("/dev/i2c-velorin-c-api-none"), -1);

    EXPECT_EQ(velorin_sim_chip_set_vector(chip, 0x0E, -2, 480, 32767), 0);
    // Low byte first, in two's complement: -2 is 0xFFFE, stored FE FF; 480 is 0x01E0, stored E0
    // 01; 32767 is 0x7FFF, stored FF 7F.
    const int mag[] = {0xFE, 0xFF, 0xE0, 0x01, 0xFF, 0x7F};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(velorin_sim_chip_get_register(chip, 0, 0x0E + i), mag[i]) << i;
    EXPECT_EQ(velorin_sim_chip_set_quaternion(chip, 16384, 0, 0, -1), 0);
    // 16384 is 0x4000, so the high byte of the first component is 0x40; the fourth component
    // starts at 0x26, and the high byte of -1 is 0xFF.
    EXPECT_EQ(velorin_sim_chip_get_register(chip, 0, 0x21), 0x40);
    EXPECT_EQ(velorin_sim_chip_get_register(chip, 0, 0x27), 0xFF);
    EXPECT_EQ(velorin_sim_chip_set_temperature(chip, -7), 0);
    EXPECT_EQ(velorin_sim_chip_get_register(chip, 0, 0x34), 0xF9);

    // Refused: not a vector's first register, counts outside 16 bits,
    // temperatures outside a signed byte, no chip.
    EXPECT_EQ(velorin_sim_chip_set_vector(chip, 0x0F, 0, 0, 0), -1);
    EXPECT_EQ(velorin_sim_chip_set_vector(chip, 0x20, 0, 0, 0), -1);
    EXPECT_EQ(velorin_sim_chip_set_vector(chip, 0x08, 32768, 0, 0), -1);
    EXPECT_EQ(velorin_sim_chip_set_quaternion(chip, 0, -32769, 0, 0), -1);
    EXPECT_EQ(velorin_sim_chip_set_temperature(chip, 128), -1);
    EXPECT_EQ(velorin_sim_chip_set_temperature(nullptr, 0), -1);
    // The refused 128 left the register as -7 had set it (0xF9).
    EXPECT_EQ(velorin_sim_chip_get_register(chip, 0, 0x34), 0xF9);

    velorin_sim_chip_release(chip);
    EXPECT_EQ(velorin_sim_i2c_remove(path), 0);
}

TEST(SimCApi, UartServerServesAChip) {
    velorin_sim_chip* chip = velorin_sim_chip_new(5);
    velorin_sim_uart* uart = velorin_sim_uart_start(chip);
    ASSERT_NE(uart, nullptr);
    // Non-blocking, so a missing reply ends in a failed expectation and not a hang.
    const int fd = ::open(velorin_sim_uart_path(uart), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // A register write in the chip's UART protocol: start byte 0xAA, 0x00 for write, register
    // 0x3D, length 1, then the value 0x08. The reply EE 01 means the write succeeded.
    const unsigned char request[] = {0xAA, 0x00, 0x3D, 0x01, 0x08};
    ASSERT_EQ(::write(fd, request, sizeof request), 5);
    unsigned char reply[2] = {};
    std::size_t got = 0;
    // The two reply bytes may arrive separately, so the loop gathers them, waiting 5 ms after an
    // empty read and giving up after 200 tries, about a second.
    for (int tries = 0; got < 2 && tries < 200; ++tries) {
        const ssize_t n = ::read(fd, reply + got, 2 - got);
        if (n > 0) got += static_cast<std::size_t>(n);
        else usleep(5000);
    }
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(reply[0], 0xEE);
    EXPECT_EQ(reply[1], 0x01);
    EXPECT_EQ(velorin_sim_chip_mode(chip), 0x08);
    ::close(fd);
    velorin_sim_uart_stop(uart);
    velorin_sim_chip_release(chip);
}

// The C calls act on the same GPIO state the fixture holds: the level set on pin 17 through C is
// read back through the C++ object.
TEST(SimCApi, GpioEdgesAndState) {
    velorin::test::ScopedGpio gpio;
    EXPECT_EQ(velorin_sim_gpio_is_exported(17), 0);
    EXPECT_EQ(velorin_sim_gpio_set_value(17, 1), 0);
    EXPECT_EQ(gpio->value(17), 1);
    EXPECT_EQ(velorin_sim_gpio_rising_edge(17), 0);
    EXPECT_EQ(velorin_sim_gpio_open_value_files(17), 0);
    EXPECT_EQ(velorin_sim_preload_active(), velorin::sim::preloadActive() ? 1 : 0);
}

}  // namespace
