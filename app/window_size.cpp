// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "app/window_size.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace app {
namespace {

// A size file is a few dozen bytes; anything longer is not one.
constexpr size_t kMaxFile = 4096;

// The file's bytes when it is a regular file of at most kMaxFile bytes. Opened without
// blocking (a FIFO would wait for a writer) and checked after the open, so that neither
// a FIFO nor a device (a link to /dev/zero never ends) is read.
std::optional<std::string> readSmallFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
        static_cast<size_t>(st.st_size) <= kMaxFile) {
        std::string text(kMaxFile + 1, '\0');
        size_t got = 0;
        for (;;) {
            ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) {
                    text.resize(got);
                    out = std::move(text);
                }
                break;
            }
            got += static_cast<size_t>(n);
            if (got > kMaxFile) break;  // it grew while being read
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

std::optional<std::pair<int, int>> readWindowSize(const std::string& path, int minWidth, int minHeight) {
    auto text = readSmallFile(path);
    if (!text) return std::nullopt;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    auto dim = [&](const char* k, int min) -> std::optional<int> {
        if (!j.is_object() || !j.contains(k) || !j[k].is_number_integer()) return std::nullopt;
        auto v = j[k].get<int64_t>();
        if (v < min || v > 16384) return std::nullopt;
        return static_cast<int>(v);
    };
    auto w = dim("width", minWidth), h = dim("height", minHeight);
    if (!w || !h) return std::nullopt;
    return std::make_pair(*w, *h);
}

void writeWindowSize(const std::string& path, std::pair<int, int> size) {
    gchar* dir = g_path_get_dirname(path.c_str());
    g_mkdir_with_parents(dir, 0700);
    g_free(dir);
    std::string text = nlohmann::json{{"width", size.first}, {"height", size.second}}.dump() + "\n";
    // A rename replaces whatever was at the path (a FIFO, a link) by the new file.
    g_file_set_contents(path.c_str(), text.c_str(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace app
