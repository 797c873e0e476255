// An open i2c-dev node (library-internal).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "sim/fronts/i2c_bus.hpp"
#include "sim/vfs/vfs.hpp"

struct i2c_rdwr_ioctl_data;

namespace velorin::sim {

class I2cFile : public vfs::File {
public:
    explicit I2cFile(std::shared_ptr<Bus> bus);
    ~I2cFile() override;
    ssize_t read(void* buf, std::size_t n, int& err) override;
    ssize_t write(const void* buf, std::size_t n, int& err) override;
    int ioctl(unsigned long request, unsigned long arg, int& err) override;
    short ready() override;

private:
    std::shared_ptr<Chip> target(std::uint16_t address, int& err) const;
    int transfer(const i2c_rdwr_ioctl_data* data, int& err);

    std::shared_ptr<Bus> bus_;
    // Like i2c-dev before I2C_SLAVE: transfers go to address 0 (nobody there).
    std::atomic<std::uint16_t> address_{0};
};

}  // namespace velorin::sim
