// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The configuration file is replaced so that a power cut leaves the old file or the new
// one: the new bytes are flushed before the rename, and the directory after it. The test
// binary is linked with fsync and rename wrapped, so every call the station makes is
// recorded (with the path behind the descriptor) in the order it happened.
#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "station/station.hpp"
#include "station/tests/config_test_util.hpp"

// Linked with --wrap, a call to fsync elsewhere in the binary lands in __wrap_fsync, and the
// __real_ name is the way to the library's function. The wrappers have to forward through these
// names so that the files really are flushed and renamed while the calls are recorded.
extern "C" int __real_fsync(int fd);
extern "C" int __real_rename(const char* from, const char* to);

namespace {

// For "fsync", `a` is the path behind the descriptor and `b` stays empty; for "rename", `a` is the
// source and `b` the target.
struct Event {
    std::string op, a, b;
};

// The wrappers run on whichever thread calls fsync or rename, so `events` is touched only under
// this lock.
std::mutex eventsMu;
std::vector<Event> events;

// Reads the name from the kernel's link for the open descriptor, or gives "?" when that fails.
// readlink writes no terminator, so the string is built from the returned length. The link follows
// a later rename, which is why the name has to be taken at the moment of the call.
std::string pathOf(int fd) {
    char buf[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n < 0 ? std::string("?") : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

extern "C" int __wrap_fsync(int fd) {
    {
        // The lock covers the recording only and is released before the real call, so a slow flush
        // does not hold up other threads. The event is noted whether or not the call then
        // succeeds.
        std::lock_guard l(eventsMu);
        events.push_back({"fsync", pathOf(fd), ""});
    }
    return __real_fsync(fd);
}

extern "C" int __wrap_rename(const char* from, const char* to) {
    {
        std::lock_guard l(eventsMu);
        events.push_back({"rename", from, to});
    }
    return __real_rename(from, to);
}

namespace station {
namespace {

// Holds the same values that form() sets except for the talk group, so saving form(92) over this
// file changes 91 to 92.
const char* kConfig =
    "{\"host\":\"127.0.0.1\",\"port\":5300,\"callsign\":\"Q0XYZ\",\"authKey\":\"k\",\"talkGroup\":91,"
    "\"protocol\":\"v2\",\"certificateDir\":\"certs\",\"enableLogging\":false,\"logFile\":\"/tmp/unused.log\"}\n";

ConfigForm form(int64_t talkGroup) {
    ConfigForm f;
    f.host = "127.0.0.1";
    f.port = 5300;
    f.callsign = "Q0XYZ";
    f.authKey = "k";
    f.talkGroup = talkGroup;
    f.protocol = "v2";
    f.certificateDir = "certs";
    f.logFile = "/tmp/unused.log";
    return f;
}

// Index of the first event at or after `from` that matches, or -1.
int find(const std::vector<Event>& ev, size_t from, const std::function<bool(const Event&)>& match) {
    for (size_t i = from; i < ev.size(); ++i)
        if (match(ev[i])) return static_cast<int>(i);
    return -1;
}

std::string dump(const std::vector<Event>& ev) {
    std::string out;
    for (auto& e : ev) out += e.op + " " + e.a + (e.b.empty() ? "" : " -> " + e.b) + "\n";
    return out;
}

TEST(DurableWrite, NewBytesAreFlushedBeforeTheRenameAndTheDirectoryAfterIt) {
    struct {
        const char* name;
        bool replaces;  // an existing file is replaced through a temporary file
        std::function<void(const std::string& path)> prepare;
        std::function<void(const std::string& path)> write;
    } cases[] = {
        {"rewrite", true, [](const std::string& p) { testutil::writeFile(p, "old", 0600); },
         [](const std::string& p) { ASSERT_TRUE(rewriteBytes(p, "new\n", 0600).has_value()); }},
        {"repair at start", true,
         [](const std::string& p) {
             testutil::writeFile(
                 p, "{\"host\":\"h\",\"port\":1,\"callsign\":\"Q0XYZ\",\"authKey\":\"k\",\"talkGroup\":1}", 0600);
         },
         [](const std::string& p) { ASSERT_TRUE(Station::Create(p).has_value()); }},
        {"save over the file", true, [](const std::string& p) { testutil::writeFile(p, kConfig, 0600); },
         [](const std::string& p) {
             auto s = Station::Create(p);
             ASSERT_TRUE(s.has_value());
             ASSERT_TRUE((*s)->Save(form(92)).has_value());
         }},
        {"talk group switch", true, [](const std::string& p) { testutil::writeFile(p, kConfig, 0600); },
         [](const std::string& p) {
             auto s = Station::Create(p);
             ASSERT_TRUE(s.has_value());
             ASSERT_TRUE((*s)->SelectTalkGroup(92).has_value());
         }},
        {"first save", false, [](const std::string&) {},
         [](const std::string& p) {
             auto s = Station::Create(p);
             ASSERT_TRUE(s.has_value());
             ASSERT_TRUE((*s)->Save(form(92)).has_value());
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        ::setenv("HOME", dir.path().c_str(), 1);
        std::string path = dir.file("station.json");
        c.prepare(path);
        {
            std::lock_guard l(eventsMu);
            events.clear();
        }
        c.write(path);
        std::vector<Event> ev;
        {
            std::lock_guard l(eventsMu);
            ev = events;
        }
        SCOPED_TRACE(dump(ev));
        int placed;
        if (c.replaces) {
            placed = find(ev, 0, [&](const Event& e) { return e.op == "rename" && e.b == path; });
            ASSERT_GE(placed, 0) << "no rename onto the file";
            const std::string tmp = ev[placed].a;
            EXPECT_GE(find(ev, 0, [&](const Event& e) { return e.op == "fsync" && e.a == tmp; }), 0)
                << "the temporary file is not flushed";
            EXPECT_LT(find(ev, 0, [&](const Event& e) { return e.op == "fsync" && e.a == tmp; }), placed);
        } else {
            placed = find(ev, 0, [&](const Event& e) { return e.op == "fsync" && e.a == path; });
            ASSERT_GE(placed, 0) << "the new file is not flushed";
        }
        EXPECT_GE(find(ev, static_cast<size_t>(placed) + 1,
                       [&](const Event& e) { return e.op == "fsync" && e.a == dir.path(); }),
                  0)
            << "the directory is not flushed after the file is in place";
        EXPECT_EQ(testutil::modeOf(path), 0600u);
    }
}

}  // namespace
}  // namespace station
