// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Which configuration file this run uses, and opening the station on it. The command
// line only chooses that file: -config or -c (also with two dashes or "=value"); every
// other argument is ignored, and flags may stand before or after plain arguments.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "internal/errors/error.hpp"

namespace station {
class Station;
}

namespace app {

// The absolute path of the configuration file named by args (the arguments after the
// program name), or the default path when none (or an empty one) is named. Parse errors
// come back with the parser's own text ("flag provided but not defined: -x", ...).
errors::Result<std::string> resolveConfigPath(const std::vector<std::string>& args);

// The home directory joined with ".orvalink.json".
errors::Result<std::string> defaultConfigPath();

// resolveConfigPath, then the station on that path with the system clock.
errors::Result<std::shared_ptr<station::Station>> openStation(const std::vector<std::string>& args);

// openStation; a failure's text and a newline are written to sink.
errors::Result<std::shared_ptr<station::Station>> openStationReported(const std::vector<std::string>& args,
                                                                      std::ostream& sink);

}  // namespace app
