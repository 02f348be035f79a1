// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/config_store.hpp"

#include "station/files.hpp"

namespace station {

using errors::Error;

errors::Result<LoadResult> ConfigStore::Load() {
    locks::MutexLock l(mu_);
    return loadConfig(path_);
}

ConfigStore::Read ConfigStore::ReadForm() const {
    auto bytes = readFile(path_);
    if (!bytes)
        return Read{templateOrFallback(), false, Error::Wrap("the file could not be read", bytes.error()).text()};
    auto parsed = parseConfig(path_, *bytes, false);
    if (!parsed) return Read{ConfigForm{}, false, parsed.error().text()};
    if (parsed->ok) return Read{parsed->form, true, ""};
    return Read{parsed->form, false,
                parsed->message.empty() ? std::string("the file could not be read") : parsed->message};
}

errors::Result<FormSettings> ConfigStore::Check(const ConfigForm& form) const { return validateForm(path_, form); }

errors::Status ConfigStore::Write(const ConfigForm& form) { return writeConfig(path_, form); }

}  // namespace station
