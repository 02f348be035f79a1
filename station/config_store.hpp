// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The configuration store: the file the station's settings live in. It knows where the
// file is, reads it at start (repairing what can be repaired) and for the form, and
// checks and writes a form to it. Its lock lets one change of the file run at a time:
// a Save or a talk-group switch holds it from reading the settings it starts from to
// applying the new ones, so the file and the running settings change together. All of
// its file I/O runs under this lock alone, never under the station's.
#pragma once

#include <string>

#include "internal/errors/error.hpp"
#include "internal/locks/mutex.hpp"
#include "station/config.hpp"

namespace station {

class ConfigStore {
public:
    explicit ConfigStore(std::string path) : path_(std::move(path)) {}

    // The file's path, as given at start.
    const std::string& path() const { return path_; }

    // What a change of the file holds for its whole run; taken before the station's
    // lock, never under it.
    locks::Mutex& writer() ORVA_RETURN_CAPABILITY(mu_) { return mu_; }

    // The file at start: the settings, the form, and why they are not usable, if so.
    errors::Result<LoadResult> Load() ORVA_EXCLUDES(mu_);

    // The file as it stands, for the form; never written back.
    struct Read {
        ConfigForm form;
        bool accepted = false;
        std::string message;  // why it is not accepted
    };
    Read ReadForm() const ORVA_REQUIRES(mu_);

    // The settings a form gives, checked as the file would be read.
    errors::Result<FormSettings> Check(const ConfigForm& form) const ORVA_REQUIRES(mu_);
    // Replaces the whole file with a checked form, durably.
    errors::Status Write(const ConfigForm& form) ORVA_REQUIRES(mu_);

private:
    const std::string path_;
    mutable locks::Mutex mu_;
};

}  // namespace station
