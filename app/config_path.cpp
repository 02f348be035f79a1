// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "app/config_path.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>

#include "station/files.hpp"
#include "station/station.hpp"

namespace app {
namespace {

constexpr const char* kConfigFile = ".orvalink.json";

// One pass of the conventional flag parser over args, with the two flags "config" and
// "c" sharing value. It stops at the first argument that is not a flag (a lone "-" or
// anything not starting with '-') and after "--", which it consumes. Returns how many
// arguments it used.
errors::Result<size_t> parsePass(std::span<const std::string> args, std::string& value) {
    size_t i = 0;
    while (i < args.size()) {
        const std::string& s = args[i];
        if (s.size() < 2 || s[0] != '-') return i;
        size_t dashes = 1;
        if (s[1] == '-') {
            dashes = 2;
            if (s.size() == 2) return i + 1;  // "--" ends the flags
        }
        std::string name = s.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return errors::fail("bad flag syntax: " + s);
        ++i;
        std::optional<std::string> given;
        if (auto eq = name.find('=', 1); eq != std::string::npos) {
            given = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name != "config" && name != "c") {
            if (name == "help" || name == "h") return errors::fail("flag: help requested");
            return errors::fail("flag provided but not defined: -" + name);
        }
        if (!given && i < args.size()) given = args[i++];
        if (!given) return errors::fail("flag needs an argument: -" + name);
        value = *given;
    }
    return i;
}

errors::Result<std::string> workingDirectory() {
    std::string buf(256, '\0');
    for (;;) {
        if (getcwd(buf.data(), buf.size())) {
            buf.resize(std::char_traits<char>::length(buf.c_str()));
            return buf;
        }
        // ERANGE means that the path did not fit; the buffer grows from 256 to 512, 1024 and so
        // on. Other errors end the search.
        if (errno != ERANGE) return std::unexpected(errors::Error::FromErrno(errno));
        buf.resize(buf.size() * 2);
    }
}

}  // namespace

errors::Result<std::string> defaultConfigPath() {
    auto home = station::homeDir();
    if (!home) return std::unexpected(home.error());
    return station::cleanPath(*home + "/" + kConfigFile);
}

errors::Result<std::string> resolveConfigPath(const std::vector<std::string>& args) {
    std::string value;
    std::span<const std::string> rest(args);
    while (!rest.empty()) {
        auto used = parsePass(rest, value);
        if (!used) return std::unexpected(used.error());
        rest = rest.subspan(*used);
        // With "x -c f" the first pass uses nothing, "x" is dropped here and the second pass reads
        // the flag. Even after "--" parsing resumes once one plain argument is dropped. Each turn
        // removes at least one argument, so the loop ends.
        if (!rest.empty()) rest = rest.subspan(1);  // the plain argument the pass stopped at
    }
    if (value.empty()) {
        auto def = defaultConfigPath();
        if (!def) return std::unexpected(errors::Error::Wrap("config path", def.error()));
        return def;
    }
    if (value[0] == '/') return station::cleanPath(value);
    auto cwd = workingDirectory();
    if (!cwd) return std::unexpected(errors::Error::Wrap("config path", cwd.error()));
    return station::cleanPath(*cwd + "/" + value);
}

errors::Result<std::shared_ptr<station::Station>> openStation(const std::vector<std::string>& args) {
    auto path = resolveConfigPath(args);
    if (!path) return std::unexpected(path.error());
    return station::Station::Create(*path);
}

errors::Result<std::shared_ptr<station::Station>> openStationReported(const std::vector<std::string>& args,
                                                                      std::ostream& sink) {
    auto st = openStation(args);
    if (!st) sink << st.error().text() << '\n' << std::flush;
    return st;
}

}  // namespace app
