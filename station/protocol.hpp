// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The control connection's framing and messages: length-prefixed frames with a 16-bit
// type, the big-endian primitives their payloads are built from, and the message
// catalogue. Readers consume from the front of a span only when they succeed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.hpp"

namespace station {

using Bytes = std::vector<uint8_t>;

// Frame types.
inline constexpr uint16_t kMsgHeartbeat = 1;
inline constexpr uint16_t kMsgVersion = 5;
inline constexpr uint16_t kMsgDowngrade = 6;
inline constexpr uint16_t kMsgChallenge = 10;
inline constexpr uint16_t kMsgChallengeAnswer = 11;
inline constexpr uint16_t kMsgLoginOK = 12;
inline constexpr uint16_t kMsgReflectorError = 13;
inline constexpr uint16_t kMsgCAReady = 14;
inline constexpr uint16_t kMsgStartEncryption = 15;
inline constexpr uint16_t kMsgCSRRequest = 16;
inline constexpr uint16_t kMsgCSR = 17;
inline constexpr uint16_t kMsgCertificate = 18;
inline constexpr uint16_t kMsgCAInfo = 19;
inline constexpr uint16_t kMsgCABundleRequest = 20;
inline constexpr uint16_t kMsgCABundle = 21;
inline constexpr uint16_t kMsgServerInfo = 100;
inline constexpr uint16_t kMsgInfo101 = 101;
inline constexpr uint16_t kMsgInfo102 = 102;
inline constexpr uint16_t kMsgInfo103 = 103;
inline constexpr uint16_t kMsgTalkerStart = 104;
inline constexpr uint16_t kMsgTalkerStop = 105;
inline constexpr uint16_t kMsgSelectTalkGroup = 106;
inline constexpr uint16_t kMsgInfo109 = 109;
inline constexpr uint16_t kMsgInfo110 = 110;
inline constexpr uint16_t kMsgIdentity = 111;
inline constexpr uint16_t kMsgInfo112 = 112;
inline constexpr uint16_t kMsgInfo113 = 113;
inline constexpr uint16_t kMsgUDPReady = 114;

// Datagram types on the voice socket. A heartbeat is also the v3 registration and the
// reflector's answer to it.
enum class UdpType : uint16_t {
    Heartbeat = 1,
    Voice = 101,
    VoiceEnd = 102,
};

// Samples in one voice frame: 20 ms at 16 kHz, one Opus packet.
inline constexpr size_t kFrameSamples = 320;

// Frame length limits: before a v2 login is accepted, and otherwise.
inline constexpr uint32_t kPreLoginMax = 64;
inline constexpr uint32_t kFrameMax = 32768;

// The truncation error, "unexpected EOF".
const errors::Error& errUnexpectedEOF();

struct Frame {
    uint16_t type = 0;
    Bytes body;
    bool inTLS = false;  // read through TLS (set by the framed connection's reader)
};

// Where frames are written and read from (the raw connection, or TLS on top of it).
class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    virtual errors::Status Write(std::span<const uint8_t> b) = 0;
};
class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Exactly b.size() bytes; the end of the stream before the first byte is an
    // end-of-stream error, after some bytes "unexpected EOF".
    virtual errors::Status ReadFull(std::span<uint8_t> b) = 0;
};

errors::Status writeFrame(ByteWriter& w, uint16_t type, std::span<const uint8_t> payload);
errors::Result<Frame> readFrameMax(ByteReader& r, uint32_t max);
// The same with the limit taken when the length field has arrived, so that a limit
// raised while the reader waits applies to that frame.
errors::Result<Frame> readFrameMax(ByteReader& r, const std::atomic<uint32_t>& max);

errors::Result<uint16_t> parseU16(std::span<const uint8_t>& b);
errors::Result<uint32_t> parseU32(std::span<const uint8_t>& b);
errors::Result<std::string> parseString(std::span<const uint8_t>& b);
errors::Result<Bytes> parseBlob(std::span<const uint8_t>& b);
errors::Result<std::vector<std::string>> parseStringList(std::span<const uint8_t>& b);
errors::Status unpackRecords(std::span<const uint8_t> b, size_t recordSize);

void appendU16(Bytes& b, uint16_t v);
void appendU32(Bytes& b, uint32_t v);
void appendString(Bytes& b, std::string_view s);
void appendBlob(Bytes& b, std::span<const uint8_t> v);

Bytes versionWire(uint16_t major);
// The kMsgSelectTalkGroup payload.
Bytes selectTalkGroupWire(uint32_t talkGroup);

// The voice payload of a UdpType::Voice datagram: a 16-bit length, then the Opus packet.
// The encoder appends to `out`, so a caller can reuse one buffer.
void appendVoicePayload(Bytes& out, std::span<const uint8_t> packet);
// The packet of a voice payload (bytes after it are ignored), or nothing when the
// length field does not fit.
std::optional<std::span<const uint8_t>> parseVoicePayload(std::span<const uint8_t> payload);

struct Version {
    uint16_t major = 0, minor = 0;
};
errors::Result<Version> parseVersion(std::span<const uint8_t> b);
struct ServerInfo {
    uint16_t clientID = 0;
    std::vector<std::string> codecs;
};
errors::Result<ServerInfo> parseServerInfo(std::span<const uint8_t> b);
bool hasOPUS(const std::vector<std::string>& codecs);
errors::Status unpackIgnored(uint16_t type, std::span<const uint8_t> b);

}  // namespace station
