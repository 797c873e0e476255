// The page's files, compiled into the program (see embed.cmake).
#pragma once

#include <cstddef>

namespace velorin::view {

struct Asset {
    const unsigned char* data;
    std::size_t size;
    const char* type;
};

struct PageAssets {
    Asset index;
    Asset script;
    Asset style;
};

const PageAssets& pageAssets();

}  // namespace velorin::view
