// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

namespace station {

using errors::Error;
using errors::Result;
using errors::Status;

namespace {

// Writes all of b to fd; 0 on success, else the errno.
int writeAll(int fd, std::string_view b) {
    while (!b.empty()) {
        ssize_t n = ::write(fd, b.data(), b.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that accepts nothing would otherwise repeat forever, so no progress counts as an
        // I/O error.
        if (n == 0) return EIO;
        b.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// One generator per thread, seeded on first use, needs no lock. Numbers may repeat, since
// rewriteBytes tries again when a name is taken.
uint32_t randomNumber() {
    static thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<uint32_t>(gen());
}

}  // namespace

std::string cleanPath(std::string_view p) {
    if (p.empty()) return ".";
    bool rooted = p.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view e = p.substr(i, j - i);
        i = j + 1;
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            // Only a real name can be cancelled: in "a/../../b" the first ".." removes "a", the
            // second has nothing to remove and is kept, giving "../b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(e);
            }
            continue;
        }
        parts.push_back(e);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    if (out.empty()) return ".";
    return out;
}

std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // The slash stays in the piece handed on, so "/x" gives "/"; without it the empty rest would
    // become ".".
    return cleanPath(path.substr(0, slash + 1));
}

std::string joinPath(const std::string& a, const std::string& b) {
    // Joining an empty a would put a slash in front and turn a relative b into an absolute path.
    if (a.empty()) return cleanPath(b);
    if (b.empty()) return cleanPath(a);
    return cleanPath(a + "/" + b);
}

Result<std::string> homeDir() {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* res = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res);
    if (rc == 0 && res != nullptr && res->pw_dir != nullptr && *res->pw_dir != '\0') return std::string(res->pw_dir);
    return errors::fail("the home directory is not known");
}

Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::Errno("open " + path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return std::unexpected(Error::Errno("read " + path, err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Status rewriteBytes(const std::string& path, std::string_view bytes, mode_t mode) {
    std::string dir = dirOf(path);
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 10000; ++attempt) {
        // The temporary file shares the target's directory because rename cannot cross file
        // systems.
        tmp = joinPath(dir, ".orvalink-" + std::to_string(randomNumber()) + ".json");
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // O_EXCL refuses an existing name, and only that clash earns another number; other errors
        // end the loop at once.
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return std::unexpected(Error::Errno("create temporary file in " + dir, errno));

    // Write, set the mode, flush and close, all attempted; the first failure counts. The
    // bytes reach the disk before the rename, so a crash leaves the old file or the new one.
    std::optional<Error> first;
    if (int err = writeAll(fd, bytes); err != 0) first = Error::Errno("write " + tmp, err);
    // Set through the descriptor, the mode is not trimmed by the umask as it would be at open;
    // until here only the owner has access.
    if (::fchmod(fd, mode) != 0 && !first) first = Error::Errno("chmod " + tmp, errno);
    if (::fsync(fd) != 0 && !first) first = Error::Errno("sync " + tmp, errno);
    if (::close(fd) != 0 && !first) first = Error::Errno("close " + tmp, errno);
    if (first) {
        ::unlink(tmp.c_str());
        return std::unexpected(*first);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(Error::Errno("rename " + tmp + " " + path, err));
    }
    syncDirectoryOf(path);
    return {};
}

void syncDirectoryOf(const std::string& path) {
    int fd = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace station
