// The C interface's calls for the chip shared by `velorin sim`.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "sim/capi/sim_c.h"
#include "sim/shared/client.hpp"

extern "C" {

int velorin_sim_shared_power_cycle(const char* path) {
    const char* socket = std::getenv(velorin::sim::SHARED_SOCKET_ENV);
    if (socket == nullptr || *socket == '\0') {
        errno = ENOENT;
        return -1;
    }
    int err = 0;
    if (!velorin::sim::sharedPowerCycle(socket, path != nullptr ? path : "", err)) {
        errno = err;
        return -1;
    }
    return 0;
}

}  // extern "C"
