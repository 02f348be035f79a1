// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Every message parser, and the station's frame handlers on arbitrary frame sequences.
// Input: byte 0 (bit 0: protocol v3, bit 1: a configured protocol, bit 2: the frames
// were read through TLS), then frames, each a type byte (an index into the catalogue,
// or 0xFF and a raw 16-bit type), a 16-bit body length and the body.
// Parser properties, on every body: a reader consumes only on success, exactly what it
// read, and what it read writes back to the same bytes; the message parsers accept
// exactly their layouts. Handler properties: a heartbeat never ends a session, the
// reflector's error always does, nothing from type 100 up is taken before the login,
// a talker start or stop for our talk group shows in the snapshot, the first accepted
// server information under v3 sets up sealing and sends the identity (a repeat changes
// nothing), and under v3 no login step is taken from a frame read in clear.
#include <algorithm>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "fuzz/fuzz_station.hpp"
#include "station/protocol.hpp"
#include "station/safe_text.hpp"
#include "station/session.hpp"

using namespace station;
using fuzzing::check;

namespace {

using Span = std::span<const uint8_t>;

const uint16_t kTypes[] = {
    kMsgHeartbeat,  kMsgVersion,         kMsgDowngrade, kMsgChallenge,       kMsgChallengeAnswer,
    kMsgLoginOK,    kMsgReflectorError,  kMsgCAReady,   kMsgStartEncryption, kMsgCSRRequest,
    kMsgCSR,        kMsgCertificate,     kMsgCAInfo,    kMsgCABundleRequest, kMsgCABundle,
    kMsgServerInfo, kMsgInfo101,         kMsgInfo102,   kMsgInfo103,         kMsgTalkerStart,
    kMsgTalkerStop, kMsgSelectTalkGroup, kMsgInfo109,   kMsgInfo110,         kMsgIdentity,
    kMsgInfo112,    kMsgInfo113,         kMsgUDPReady,
};

bool prefixIs(Span whole, const Bytes& enc) {
    return enc.size() <= whole.size() && std::equal(enc.begin(), enc.end(), whole.begin());
}

// Runs a reader on b and checks consumption and the written-back form.
template <class Parse, class Encode>
void roundTrip(Span b, Parse parse, Encode encode, const char* name) {
    Span in = b;
    auto v = parse(in);
    if (!v) {
        check(in.data() == b.data() && in.size() == b.size(), name);
        return;
    }
    Bytes enc;
    encode(enc, *v);
    check(in.data() == b.data() + (b.size() - in.size()), name);
    check(enc.size() == b.size() - in.size() && prefixIs(b, enc), name);
}

void parsers(uint16_t type, Span b) {
    roundTrip(b, parseU16, appendU16, "parseU16");
    roundTrip(b, parseU32, appendU32, "parseU32");
    roundTrip(
        b, parseBlob, [](Bytes& e, const Bytes& v) { appendBlob(e, v); }, "parseBlob");
    roundTrip(
        b, parseString, [](Bytes& e, const std::string& v) { appendString(e, v); }, "parseString");
    roundTrip(
        b, parseStringList,
        [](Bytes& e, const std::vector<std::string>& v) {
            appendU16(e, uint16_t(v.size()));
            for (const auto& s : v) appendString(e, s);
        },
        "parseStringList");

    auto v = parseVersion(b);
    check(v.has_value() == (b.size() == 4), "parseVersion takes exactly four bytes");
    if (v && v->minor == 0) check(versionWire(v->major) == Bytes(b.begin(), b.end()), "version does not write back");

    // Server information: version, client ID, station list, codec list (then anything).
    Span in = b;
    auto ver = parseU16(in);
    auto id = ver ? parseU16(in) : ver;
    auto stations = id ? parseStringList(in) : std::unexpected(id.error());
    auto codecs = stations ? parseStringList(in) : std::unexpected(stations.error());
    auto si = parseServerInfo(b);
    check(si.has_value() == codecs.has_value(), "server information accepted against its layout");
    if (si) check(si->clientID == *id && si->codecs == *codecs, "server information misread");

    // The validated-and-ignored messages: exactly their layouts.
    auto ignored = unpackIgnored(type, b);
    bool want = true;
    Span r = b;
    switch (type) {
        case kMsgInfo101:
            want = parseStringList(r).has_value();
            break;
        case kMsgInfo102:
        case kMsgInfo103:
            want = parseString(r).has_value();
            break;
        case kMsgInfo109:
            want = b.size() >= 4;
            break;
        case kMsgInfo110:
            for (int i = 0; i < 3 && want; ++i) want = parseString(r).has_value();
            break;
        case kMsgInfo112:
        case kMsgInfo113: {
            const size_t rec = type == kMsgInfo112 ? 3 : 2;
            want = b.size() >= 2 && b.size() - 2 == size_t(b[0] << 8 | b[1]) * rec;
            break;
        }
        default:
            break;
    }
    check(ignored.has_value() == want, "an ignored message judged against its layout");
}

struct Talker {
    bool ok = false;
    uint32_t tg = 0;
    std::string call;
};
Talker talker(Span b) {
    Talker t;
    auto tg = parseU32(b);
    if (!tg) return t;
    auto call = parseString(b);
    if (!call) return t;
    return {true, *tg, *call};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint16_t major = (data[0] & 1) ? 3 : 2;
    const bool configured = data[0] & 2;
    const bool inTLS = data[0] & 4;
    size_t i = 1;
    struct In {
        uint16_t type;
        Span body;
    };
    std::vector<In> frames;
    while (size - i >= 3 && frames.size() < 32) {
        uint16_t type;
        if (data[i] == 0xFF) {
            if (size - i < 5) break;
            type = uint16_t(data[i + 1] << 8 | data[i + 2]);
            i += 3;
        } else {
            type = kTypes[data[i] % std::size(kTypes)];
            i += 1;
        }
        size_t n = std::min<size_t>(size_t(data[i] << 8 | data[i + 1]), size - i - 2);
        frames.push_back({type, Span(data + i + 2, n)});
        i += 2 + n;
    }
    for (const auto& f : frames) parsers(f.type, f.body);

    auto rig = fuzzing::makeRig(major, configured);
    Station& st = *rig->st;
    Session& session = *rig->session;
    std::stop_source stop;
    for (const auto& f : frames) {
        // The TLS hand-over needs a TLS peer; it has its own tests.
        if (f.type == kMsgStartEncryption) continue;
        const bool wasAuth = session.authenticated();
        const bool firstInfo = !session.serverInfoTaken();
        const Bytes keyBefore = session.voiceKey();
        const Frame fr{f.type, Bytes(f.body.begin(), f.body.end()), inTLS};
        auto end = session.onFrame(stop.get_token(), fr);
        auto written = rig->drain();
        if (f.type == kMsgHeartbeat) check(!end, "a heartbeat ended the session");
        if (f.type == kMsgReflectorError) check(end.has_value(), "the reflector's error did not end the session");
        if (f.type >= 100 && !wasAuth) check(end.has_value(), "a message was taken before the login");
        const bool loginStep = f.type == kMsgChallenge || f.type == kMsgLoginOK || f.type == kMsgServerInfo ||
                               f.type == kMsgCSRRequest || f.type == kMsgCertificate;
        if (major == 3 && !inTLS && loginStep) check(end.has_value(), "a login step was taken in clear");
        if (end) break;
        if ((f.type == kMsgTalkerStart || f.type == kMsgTalkerStop) && !rig->host->fatalSeen) {
            Talker t = talker(f.body);
            if (t.ok && t.tg == 91 && (f.type == kMsgTalkerStop || t.call != "Q0FUZ")) {
                // The window shows the callsign's safe form.
                const std::string shown = safeText(t.call, kShownCallsign);
                check(st.State().talker == (f.type == kMsgTalkerStart ? shown : ""), "talker not shown");
            }
        }
        if (f.type == kMsgServerInfo && !firstInfo) {
            check(session.voiceKey() == keyBefore, "a repeated server information changed the key");
        }
        if (major == 3 && f.type == kMsgServerInfo && firstInfo) {
            auto si = parseServerInfo(f.body);
            check(si && hasOPUS(si->codecs), "server information without OPUS accepted");
            check(
                session.voiceKey().size() == 16 && session.ivPrefix().size() == 6 && session.clientID() == si->clientID,
                "sealing not set up");
            check(written.size() == 1 && written[0] == kMsgIdentity, "identity not sent");
        }
    }
    return 0;
}
