// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The window's remembered size: a small JSON file ({"width":W,"height":H}) in the user's
// state folder, read when the window opens and written when it closes.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace app {

// The size the file holds, when it holds one the window can take (each side at least
// its minimum and at most 16384).
std::optional<std::pair<int, int>> readWindowSize(const std::string& path, int minWidth, int minHeight);

// Writes the size through a temporary file and a rename, making the folder if need be;
// a failure only loses the size.
void writeWindowSize(const std::string& path, std::pair<int, int> size);

}  // namespace app
