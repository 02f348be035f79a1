// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// orvalink: reads the configuration and builds the station before any window exists,
// then runs the station window until it is closed.
#include <iostream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/config_path.hpp"
#include "app/shell.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto st = app::openStationReported(args, std::cerr);
    if (!st) return 1;

    int status = 0;
    {
        app::App a(*st);
        auto ran = app::runShell(app::windowOptions(a));
        if (!ran) {
            std::cerr << ran.error().text() << '\n';
            status = 1;
        }
    }
    return status;
}
