// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The configuration reader on arbitrary file bytes. Beyond not crashing:
// - reading for the window (no rewrite) and loading at start give the same verdict,
//   settings, form and message, and only loading writes;
// - a refused file applies nothing: the settings are empty;
// - accepted settings are within their ranges;
// - a file that could not be decoded, or needed no repair, is left byte for byte;
// - a repaired file reads back to the same result and is not rewritten again;
// - no temporary file is left beside it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "station/config.hpp"

using namespace station;

namespace {

std::string gDir;
std::string gPath;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}
void check(bool ok, const char* what) {
    if (!ok) fault(what);
}

std::string readBack() {
    auto b = readFile(gPath);
    if (!b) fault("configuration file vanished");
    return *b;
}

void writeFile(std::string_view bytes) {
    FILE* f = std::fopen(gPath.c_str(), "wb");
    if (f == nullptr) fault("cannot write the input file");
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) fault("short write");
    std::fclose(f);
    ::chmod(gPath.c_str(), 0640);
}

size_t entries() {
    size_t n = 0;
    DIR* d = ::opendir(gDir.c_str());
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") ++n;
    }
    ::closedir(d);
    return n;
}

bool same(const LoadResult& a, const LoadResult& b) {
    return a.ok == b.ok && a.cfg == b.cfg && a.form == b.form && a.message == b.message;
}

void checkSettings(const LoadResult& r) {
    if (!r.ok) {
        check(r.cfg == Loaded{}, "a refused file applied settings");
        check(!r.message.empty(), "a refusal without a message");
        return;
    }
    const Loaded& c = r.cfg;
    check(c.port >= 1 && c.port <= 65535, "port out of range");
    check(c.talkGroup >= 1, "talk group out of range");
    check(c.protocolMajor == 2 || c.protocolMajor == 3, "protocol not 2 or 3");
    check(!c.host.empty() && trimSpace(c.host) == c.host, "host empty or untrimmed");
    check(!c.callsign.empty(), "callsign empty");
    for (char ch : c.callsign) check(!(ch >= 'a' && ch <= 'z'), "callsign not upper case");
    check(c.certFatal.empty() == !c.certificateDir.empty(), "certificate directory and its fault disagree");
    check(!c.enableLogging || (!c.logPath.empty() && c.logPath.front() == '/'), "logging to a relative path");
    check(c.favorites.size() <= kMaxFavorites, "more favourites than allowed");
    for (size_t i = 0; i < c.favorites.size(); ++i) {
        const Favorite& f = c.favorites[i];
        check(f.talkGroup >= 1, "a favourite out of range");
        size_t chars = 0;
        for (char ch : f.name) {
            chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
            check(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F, "a control character in a favourite's name");
        }
        check(chars <= kMaxFavoriteName, "a favourite's name too long");
        for (size_t j = 0; j < i; ++j) check(c.favorites[j].talkGroup != f.talkGroup, "a repeated favourite");
    }
    check(r.form.favorites == c.favorites, "the form's favourites differ from those used");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/orvalink-fuzz-config-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fault("mkdtemp");
    gDir = tmpl;
    gPath = gDir + "/station.json";
    // The default log path of a repair is under $HOME.
    ::setenv("HOME", gDir.c_str(), 1);
    std::atexit([] {
        ::unlink(gPath.c_str());
        ::rmdir(gDir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    writeFile(bytes);

    auto window = parseConfig(gPath, bytes, false);
    check(readBack() == bytes, "reading for the window wrote the file");

    auto loaded = loadConfig(gPath);
    check(window.has_value() == loaded.has_value(), "window and start disagree on a hard error");
    if (!loaded) return 0;
    check(same(*window, *loaded), "window and start read the same bytes differently");
    checkSettings(*loaded);
    check(entries() == 1, "a file was left beside the configuration");

    const std::string after = readBack();
    if (!decodeShape(bytes)) check(after == bytes, "an undecodable file was changed");
    if (after == bytes) return 0;

    // Repaired: the rewritten file must be a fixed point with the same meaning.
    check(decodeShape(after).has_value(), "the repair wrote an undecodable file");
    auto again = loadConfig(gPath);
    check(again.has_value(), "the repaired file is a hard error");
    check(same(*again, *loaded), "the repaired file reads back differently");
    check(readBack() == after, "the repaired file was rewritten again");
    check(entries() == 1, "a file was left beside the configuration");
    return 0;
}
