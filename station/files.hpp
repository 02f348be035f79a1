// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// File and path helpers shared by the station and the program: reading a whole file,
// the durable replacement of a file, the home directory and lexical path cleaning.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/errors/error.hpp"

namespace station {

// The whole content of a file; errors carry the errno ("open <path>: ...").
errors::Result<std::string> readFile(const std::string& path);
// Replaces the file through a flushed temporary file renamed over it, then flushes the
// directory.
errors::Status rewriteBytes(const std::string& path, std::string_view bytes, mode_t mode);
// Flushes the directory holding path, so that a new or renamed entry survives a power
// cut. Best effort: the file is in place whatever this answers, and some file systems
// cannot flush a directory.
void syncDirectoryOf(const std::string& path);

// The user's home directory ($HOME, else the password database).
errors::Result<std::string> homeDir();

// Lexical clean-up of a slash-separated path: repeated slashes and "." are dropped and
// ".." resolves against the element before it (".." at the root stays at the root),
// without touching the file system; "" gives ".".
std::string cleanPath(std::string_view path);
// The cleaned directory part of path; "." when it has no slash.
std::string dirOf(const std::string& path);
// a and b joined with a slash and cleaned; an empty side is left out.
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace station
