// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "fuzz/fuzz_station.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "internal/net/net.hpp"
#include "station/cert.hpp"

namespace fuzzing {

const std::string& workDir() {
    // Never destroyed: the exit handler that removes the directory still needs it.
    static const std::string* dir = [] {
        // mkdtemp replaces the X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/orvalink-fuzz-station-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) fault("mkdtemp");
        auto* d = new std::string(tmpl);
        ::setenv("HOME", d->c_str(), 1);
        std::atexit([] { std::filesystem::remove_all(workDir()); });
        return d;
    }();
    return *dir;
}

Rig::~Rig() {
    // The session goes first, while the host it was given and the far end of its socket still
    // exist.
    session.reset();
    if (far >= 0) ::close(far);
}

std::vector<uint16_t> Rig::drain() {
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::read(far, buf, sizeof buf);
        // The far end is non-blocking, so an empty socket gives -1 here instead of hanging; a
        // closed peer gives 0.
        if (n <= 0) break;
        pending_.insert(pending_.end(), buf, buf + n);
    }
    std::vector<uint16_t> types;
    size_t i = 0;
    // Six bytes are the 4-byte length plus the type. The length counts type and body, so a length
    // of 5 means a 3-byte body and a step of 9.
    while (pending_.size() - i >= 6) {
        uint32_t len = uint32_t(pending_[i]) << 24 | uint32_t(pending_[i + 1]) << 16 | uint32_t(pending_[i + 2]) << 8 |
                       pending_[i + 3];
        if (pending_.size() - i - 4 < len) break;
        types.push_back(uint16_t(pending_[i + 4] << 8 | pending_[i + 5]));
        i += 4 + len;
    }
    // A frame cut short stays in pending_ for the next call.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(i));
    return types;
}

std::unique_ptr<Rig> makeRig(uint16_t major, bool configured) {
    const std::string& dir = workDir();
    const std::string certs = dir + "/certs";
    std::filesystem::remove_all(certs);
    std::filesystem::create_directory(certs);
    const std::string path = dir + "/station-v" + std::to_string(major) + ".json";
    if (!std::filesystem::exists(path)) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) fault("cannot write the configuration");
        std::fprintf(f,
                     "{\"host\":\"127.0.0.1\",\"port\":7000,\"callsign\":\"Q0FUZ\",\"authKey\":\"SECRET\","
                     "\"talkGroup\":91,\"protocol\":\"v%u\",\"certificateDir\":\"%s\",\"enableLogging\":false,"
                     "\"logFile\":\"/nonexistent/orvalink.log\"}\n",
                     unsigned(major), certs.c_str());
        std::fclose(f);
    }
    auto st = station::Station::Create(path, {.clock = std::make_shared<station::FakeClock>()});
    if (!st) fault("the station could not be built");
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fault("socketpair");
    ::fcntl(sv[1], F_SETFL, ::fcntl(sv[1], F_GETFL) | O_NONBLOCK);
    auto rig = std::make_unique<Rig>();
    rig->st = *st;
    rig->host = std::make_unique<NotingHost>(*rig->st);
    rig->session = std::make_unique<station::Session>(*rig->host, rig->loop, std::make_shared<net::TcpConn>(sv[0]),
                                                      major, configured);
    rig->far = sv[1];
    return rig;
}

}  // namespace fuzzing
