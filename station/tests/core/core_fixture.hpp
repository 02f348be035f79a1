// A station on a fake clock built from a configuration file in a scratch directory, with
// helpers that set the session's fields directly (as the session code would) and a
// loopback voice socket pair for the microphone path.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "internal/net/net.hpp"
#include "station/station.hpp"
#include "station/tests/config_test_util.hpp"

namespace station::testing {

// A complete, valid configuration file.
inline std::string configText(const std::string& logFile = "", bool logging = false,
                              const std::string& certificateDir = "certs") {
    return "{\"host\":\"127.0.0.1\",\"port\":5300,\"callsign\":\"Q0XYZ\",\"authKey\":\"k\",\"talkGroup\":91,"
           "\"protocol\":\"v2\",\"certificateDir\":\"" +
           certificateDir + "\",\"enableLogging\":" + (logging ? "true" : "false") + ",\"logFile\":\"" +
           (logFile.empty() ? "/tmp/unused.log" : logFile) + "\"}\n";
}

// A form that Save accepts: the configured station's settings, logging off.
inline ConfigForm goodForm() {
    ConfigForm f;
    f.Host = "127.0.0.1";
    f.Port = 5300;
    f.Callsign = "Q0XYZ";
    f.AuthKey = "k";
    f.TalkGroup = 91;
    f.Protocol = "v2";
    f.CertificateDir = "certs";
    f.EnableLogging = false;
    f.LogFile = "/tmp/unused.log";
    return f;
}

inline void setZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
}

class StationTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir.file("home");
        ::mkdir(home.c_str(), 0755);
        ::setenv("HOME", home.c_str(), 1);
        setZone("UTC");
        path = dir.file("station.json");
        logPath = dir.file("activity.log");
        clock = std::make_shared<FakeClock>();
    }

    // Builds the station from `text` (no file when nullopt).
    std::shared_ptr<Station> make(const std::optional<std::string>& text) {
        if (text) testutil::writeFile(path, *text, 0600);
        auto r = New(path, clock);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
        return r ? *r : nullptr;
    }
    std::shared_ptr<Station> makeConfigured() { return make(configText()); }
    std::shared_ptr<Station> makeLogging() { return make(configText(logPath, true)); }

    // What the session does on a completed login.
    static void connect(Station& s, const std::string& proto = "2.0") {
        std::lock_guard l(s.mu);
        s.state.Connection = kConnected;
        s.protocol = proto;
        s.publish();
    }
    std::string logText() const { return testutil::readFile(logPath); }

    testutil::TempDir dir;
    std::string home, path, logPath;
    std::shared_ptr<FakeClock> clock;
};

// A voice socket aimed at a loopback receiver, with an encoder: what a session sets up
// before voice can flow. Loopback delivery is complete when sendto returns, so the
// receiver reads without waiting.
class VoicePath {
public:
    explicit VoicePath(Station& s) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::abort();
        }
        auto tx = net::UdpSocket::Bind(*net::Addr::Parse("127.0.0.1", 0));
        auto enc = opus::NewEncoder();
        if (!tx || !enc) std::abort();
        std::lock_guard l(s.mu);
        s.udp = *tx;
        s.udpPeer = std::make_shared<net::Addr>(*net::Addr::Parse("127.0.0.1", ntohs(a.sin_port)));
        s.enc = std::move(*enc);
        s.clientID = 7;
    }
    ~VoicePath() { ::close(fd_); }

    // Every datagram that arrived since the last call.
    std::vector<std::vector<uint8_t>> take() {
        std::vector<std::vector<uint8_t>> out;
        for (;;) {
            std::vector<uint8_t> buf(8192);
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0) return out;
            buf.resize(static_cast<size_t>(n));
            out.push_back(std::move(buf));
        }
    }
    // The datagram types (first two bytes) that arrived since the last call.
    std::vector<uint16_t> types() {
        std::vector<uint16_t> out;
        for (auto& d : take()) out.push_back(static_cast<uint16_t>(d[0] << 8 | d[1]));
        return out;
    }

private:
    int fd_ = -1;
};

}  // namespace station::testing
