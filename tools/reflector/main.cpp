// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// orvalink-reflector: runs the reflector peer as a program, for trying a station
// against a local reflector. It keeps its CA in a directory so that stations that
// stored the CA bundle still trust it after a restart, and runs until SIGINT/SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>

#include "tools/reflector/peer.hpp"

namespace {

constexpr const char* kUsage =
    "usage: orvalink-reflector --listen HOST:PORT [--key SECRET | --key CALL=SECRET]... [--key-file FILE]\n"
    "                          [--ca-dir DIR] [--echo TG] [--san NAME]... [--heartbeat SECONDS]\n"
    "                          [--over-timeout MS] [--require-client-cert]\n"
    "                          [--jitter MS] [--loss P] [--seed N] [--log-voice]\n"
    "                          [--version-reply MAJOR:downgrade:X.Y | MAJOR:error:TEXT]...\n";

// Returns 2, so main can end with "return fail(...)"; a peer that can't start ends with 1 instead.
// The usage goes to stderr here, while --help prints it to stdout.
int fail(const std::string& text) {
    std::cerr << "orvalink-reflector: " << text << "\n" << kUsage;
    return 2;
}

// "CALL=SECRET" names a callsign's key when CALL looks like a callsign; "*=SECRET" and a
// plain SECRET are the key for every callsign.
void addKey(reflector::Options& o, const std::string& arg) {
    auto eq = arg.find('=');
    // The first '=' splits, so the secret itself may contain more of them. With nothing before it,
    // as in "=abc", the whole argument is the shared key.
    if (eq != std::string::npos && eq > 0) {
        std::string call = arg.substr(0, eq);
        if (call == "*") {
            o.authKey = arg.substr(eq + 1);
            return;
        }
        // A callsign has at most 12 characters, each a letter, a digit, '/' or '-'. It is
        // upper-cased on the way: "ab1cd=xyz" stores "xyz" under "AB1CD".
        bool isCall = call.size() <= 12;
        for (char& ch : call) {
            ch = char(std::toupper(static_cast<unsigned char>(ch)));
            isCall = isCall && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '/' || ch == '-');
        }
        if (isCall) {
            o.authKeys[call] = arg.substr(eq + 1);
            return;
        }
    }
    // Reached also when the part before '=' can't be a callsign: "my_key=1" fails on '_' and
    // becomes the shared key as a whole. A later shared key replaces an earlier one.
    o.authKey = arg;
}

bool parseListen(const std::string& arg, reflector::Options& o) {
    // The last colon separates the port, so the colons inside "[::1]:7000" stay in the host.
    // Whether the host is an IP literal is left to Start.
    auto colon = arg.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = arg.substr(0, colon);
    if (host.front() == '[') {
        if (host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
    }
    try {
        size_t used = 0;
        unsigned long port = std::stoul(arg.substr(colon + 1), &used);
        // The number must fill the rest of the argument: for "7000x" stoul uses 4 of 5 characters
        // and the port is refused. An empty port makes stoul throw, which ends in the catch.
        if (used != arg.size() - colon - 1 || port > 65535) return false;
        o.port = uint16_t(port);
    } catch (...) {
        return false;
    }
    o.listenAddress = host;
    return true;
}

// out may be overwritten even when the result is false, so use it only after true.
bool parseNumber(const std::string& s, unsigned long max, unsigned long& out) {
    try {
        size_t used = 0;
        out = std::stoul(s, &used);
        return used == s.size() && out <= max;
    } catch (...) {
        return false;
    }
}

bool parseShare(const std::string& s, double& out) {
    try {
        size_t used = 0;
        out = std::stod(s, &used);
        // "nan" parses, but fails both comparisons and is refused.
        return used == s.size() && out >= 0 && out <= 1;
    } catch (...) {
        return false;
    }
}

// "MAJOR:downgrade:X.Y" or "MAJOR:error:TEXT": the clear-text answer to kMsgVersion of
// that major, as a man in the middle would send it before TLS.
bool parseVersionReply(const std::string& arg, reflector::Options& o) {
    auto first = arg.find(':');
    if (first == std::string::npos) return false;
    unsigned long major = 0;
    if (!parseNumber(arg.substr(0, first), 0xFFFF, major)) return false;
    auto second = arg.find(':', first + 1);
    if (second == std::string::npos) return false;
    const std::string kind = arg.substr(first + 1, second - first - 1);
    const std::string rest = arg.substr(second + 1);
    if (kind == "error") {
        if (rest.empty()) return false;
        o.versionReplies[uint16_t(major)] = reflector::VersionReply::Error(rest);
        return true;
    }
    if (kind != "downgrade") return false;
    auto dot = rest.find('.');
    unsigned long x = 0, y = 0;
    if (dot == std::string::npos || !parseNumber(rest.substr(0, dot), 0xFFFF, x) ||
        !parseNumber(rest.substr(dot + 1), 0xFFFF, y))
        return false;
    o.versionReplies[uint16_t(major)] = reflector::VersionReply::Downgrade(uint16_t(x), uint16_t(y));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    reflector::Options o;
    o.record = false;
    o.echoTalkGroup = 9990;
    o.caDir = "./reflector-ca";
    bool listenGiven = false, sansGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--require-client-cert") {
            o.requireClientCert = true;
            continue;
        }
        if (flag == "--log-voice") {
            o.logVoice = true;
            continue;
        }
        if (flag == "-h" || flag == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (i + 1 >= argc) return fail(flag + " needs a value");
        std::string value = argv[++i];
        unsigned long n = 0;
        if (flag == "--listen") {
            if (!parseListen(value, o)) return fail("--listen wants HOST:PORT, e.g. 127.0.0.1:7000 or [::1]:7000");
            listenGiven = true;
        } else if (flag == "--key") {
            addKey(o, value);
        } else if (flag == "--key-file") {
            std::ifstream in(value);
            if (!in) return fail("cannot read " + value);
            for (std::string line; std::getline(in, line);)
                if (!line.empty() && line[0] != '#') addKey(o, line);
        } else if (flag == "--ca-dir") {
            o.caDir = value;
        } else if (flag == "--echo") {
            if (!parseNumber(value, 0xFFFFFFFFul, n)) return fail("--echo wants a talk group number (0: none)");
            o.echoTalkGroup = uint32_t(n);
        } else if (flag == "--san") {
            if (!sansGiven) o.sans.clear();
            sansGiven = true;
            o.sans.push_back(value);
        } else if (flag == "--heartbeat") {
            if (!parseNumber(value, 3600, n)) return fail("--heartbeat wants seconds (0: off)");
            o.tcpHeartbeat = o.kUDPHeartbeat = std::chrono::seconds(n);
        } else if (flag == "--over-timeout") {
            if (!parseNumber(value, 600000, n) || n == 0) return fail("--over-timeout wants milliseconds");
            o.overTimeout = std::chrono::milliseconds(n);
        } else if (flag == "--jitter") {
            if (!parseNumber(value, 10000, n)) return fail("--jitter wants milliseconds (0 … 10000)");
            o.jitter = std::chrono::milliseconds(n);
        } else if (flag == "--loss") {
            if (!parseShare(value, o.loss)) return fail("--loss wants a share from 0 to 1, e.g. 0.03");
        } else if (flag == "--version-reply") {
            if (!parseVersionReply(value, o))
                return fail("--version-reply wants MAJOR:downgrade:X.Y or MAJOR:error:TEXT, e.g. 3:downgrade:2.0");
        } else if (flag == "--seed") {
            if (!parseNumber(value, 0xFFFFFFFFul, n)) return fail("--seed wants a number");
            o.seed = n;
        } else {
            return fail("unknown flag " + flag);
        }
    }
    if (!listenGiven) return fail("--listen is required");
    if (!o.authKey && o.authKeys.empty())
        std::cerr << "orvalink-reflector: no --key given: only stations with a client certificate can log in\n";

    // The signals are taken by sigwait below; block them before any thread starts.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    // One line per event (logins, talk groups, refusals, TLS failures, closes).
    o.onEvent = [](const std::string& text) {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        std::fprintf(stdout, "%s %s\n", stamp, text.c_str());
        std::fflush(stdout);
    };
    reflector::Peer peer(o);
    if (auto st = peer.Start(); !st) {
        std::cerr << "orvalink-reflector: " << st.error().text() << "\n";
        return 1;
    }
    std::string host = o.listenAddress.find(':') != std::string::npos ? "[" + o.listenAddress + "]" : o.listenAddress;
    std::printf("orvalink-reflector listening on %s:%u (TCP and UDP), CA in %s\n", host.c_str(), unsigned(peer.port()),
                o.caDir.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&sigs, &sig);
    peer.Stop();
    return 0;
}
