// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The page files carried inside the program (generated at build time from
// frontend/dist by embed.cmake) and the lookup the shell serves them with.
#pragma once

#include <cstddef>
#include <string_view>

namespace app {

struct Asset {
    const char* name;  // file name, e.g. "index.html"
    const char* mime;
    const unsigned char* data;
    size_t size;
};

// The embedded file of that name, or nullptr.
const Asset* findAsset(std::string_view name);

}  // namespace app
