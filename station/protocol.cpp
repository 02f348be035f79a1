// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/protocol.hpp"

namespace station {

using errors::Error;
using errors::Result;
using errors::Status;

const Error& errUnexpectedEOF() {
    static const Error e("unexpected EOF");
    return e;
}

namespace {
// Wraps a copy of the shared error so that it converts to a Result of any type and to a Status.
std::unexpected<Error> truncated() { return std::unexpected(errUnexpectedEOF()); }
}  // namespace

// The length counts the type and the payload but not itself: a heartbeat with no payload goes out
// as 00 00 00 02, then 00 01. Header and body are two writes, so frames must be written by one
// thread at a time or they would mix.
Status writeFrame(ByteWriter& w, uint16_t type, std::span<const uint8_t> payload) {
    Bytes buf;
    buf.reserve(2 + payload.size());
    appendU16(buf, type);
    buf.insert(buf.end(), payload.begin(), payload.end());
    Bytes header;
    appendU32(header, static_cast<uint32_t>(buf.size()));
    if (auto s = w.Write(header); !s) return s;
    return w.Write(buf);
}

namespace {
template <class Limit>
Result<Frame> readFrameWith(ByteReader& r, const Limit& max) {
    uint8_t head[4];
    if (auto s = r.ReadFull(head); !s) return std::unexpected(s.error());
    uint32_t len = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
    if (len < 2 || len > uint32_t(max)) return errors::fail("frame length " + std::to_string(len));
    // One buffer of the frame's length: read whole, then the type is moved out of its
    // front in place and the payload stays in it.
    Frame f;
    f.body.resize(len);
    if (auto s = r.ReadFull(f.body); !s) return std::unexpected(s.error());
    f.type = uint16_t(f.body[0] << 8 | f.body[1]);
    f.body.erase(f.body.begin(), f.body.begin() + 2);
    return f;
}
}  // namespace

Result<Frame> readFrameMax(ByteReader& r, uint32_t max) { return readFrameWith(r, max); }

Result<Frame> readFrameMax(ByteReader& r, const std::atomic<uint32_t>& max) { return readFrameWith(r, max); }

Result<uint16_t> parseU16(std::span<const uint8_t>& b) {
    if (b.size() < 2) return truncated();
    uint16_t v = uint16_t(b[0] << 8 | b[1]);
    b = b.subspan(2);
    return v;
}

Result<uint32_t> parseU32(std::span<const uint8_t>& b) {
    if (b.size() < 4) return truncated();
    // The bytes are widened before the shift: as an int, a first byte of 128 or more would
    // overflow when shifted by 24.
    uint32_t v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    b = b.subspan(4);
    return v;
}

Result<Bytes> parseBlob(std::span<const uint8_t>& b) {
    if (b.size() < 2) return truncated();
    size_t n = size_t(b[0] << 8 | b[1]);
    // The check above keeps the subtraction from wrapping. For 00 03 41 42 the length is 3 but 2
    // bytes remain, so this fails and b stays at the length field.
    if (b.size() - 2 < n) return truncated();
    Bytes v(b.begin() + 2, b.begin() + 2 + n);
    b = b.subspan(2 + n);
    return v;
}

Result<std::string> parseString(std::span<const uint8_t>& b) {
    auto blob = parseBlob(b);
    if (!blob) return std::unexpected(blob.error());
    return std::string(blob->begin(), blob->end());
}

Result<std::vector<std::string>> parseStringList(std::span<const uint8_t>& b) {
    // Parses on a copy: a failure at a later string then leaves b before the count, not in the
    // middle of the list.
    auto rest = b;
    auto n = parseU16(rest);
    if (!n) return std::unexpected(n.error());
    std::vector<std::string> out;
    out.reserve(*n);
    for (uint16_t i = 0; i < *n; ++i) {
        auto s = parseString(rest);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    b = rest;
    return out;
}

// Checks the size and looks at no record: with recordSize 3 and a count of 2, exactly 6 bytes must
// follow the count. Extra bytes fail as well.
Status unpackRecords(std::span<const uint8_t> b, size_t recordSize) {
    auto n = parseU16(b);
    if (!n) return std::unexpected(n.error());
    if (b.size() != size_t(*n) * recordSize) return truncated();
    return {};
}

void appendU16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void appendU32(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// The length field has 16 bits, so s may hold at most 65535 bytes; the same holds for appendBlob.
void appendString(Bytes& b, std::string_view s) {
    appendU16(b, uint16_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

void appendBlob(Bytes& b, std::span<const uint8_t> v) {
    appendU16(b, uint16_t(v.size()));
    b.insert(b.end(), v.begin(), v.end());
}

Bytes versionWire(uint16_t major) {
    Bytes b;
    appendU16(b, major);
    appendU16(b, 0);
    return b;
}

Bytes selectTalkGroupWire(uint32_t talkGroup) {
    Bytes b;
    appendU32(b, talkGroup);
    return b;
}

void appendVoicePayload(Bytes& out, std::span<const uint8_t> packet) {
    out.reserve(out.size() + 2 + packet.size());
    appendU16(out, static_cast<uint16_t>(packet.size()));
    out.insert(out.end(), packet.begin(), packet.end());
}

// The result points into payload and lasts no longer than it. A length of zero gives an empty
// span, not nullopt.
std::optional<std::span<const uint8_t>> parseVoicePayload(std::span<const uint8_t> payload) {
    std::span<const uint8_t> in = payload;
    auto n = parseU16(in);
    if (!n || in.size() < *n) return std::nullopt;
    return in.subspan(0, *n);
}

Result<Version> parseVersion(std::span<const uint8_t> b) {
    // With exactly 4 bytes neither read below can fail, so their results are used unchecked.
    if (b.size() != 4) return truncated();
    Version v;
    v.major = *parseU16(b);
    v.minor = *parseU16(b);
    return v;
}

Result<ServerInfo> parseServerInfo(std::span<const uint8_t> b) {
    ServerInfo si;
    // This number and the first string list are read to get past them; bytes after the codec list
    // are ignored.
    if (auto v = parseU16(b); !v) return std::unexpected(v.error());
    auto id = parseU16(b);
    if (!id) return std::unexpected(id.error());
    si.clientID = *id;
    if (auto l = parseStringList(b); !l) return std::unexpected(l.error());
    auto codecs = parseStringList(b);
    if (!codecs) return std::unexpected(codecs.error());
    si.codecs = std::move(*codecs);
    return si;
}

bool hasOPUS(const std::vector<std::string>& codecs) {
    for (const auto& c : codecs) {
        if (c == "OPUS") return true;
    }
    return false;
}

Status unpackIgnored(uint16_t type, std::span<const uint8_t> b) {
    switch (type) {
        case kMsgInfo101:
            if (auto l = parseStringList(b); !l) return std::unexpected(l.error());
            return {};
        case kMsgInfo102:
        case kMsgInfo103:
            if (auto s = parseString(b); !s) return std::unexpected(s.error());
            return {};
        case kMsgInfo109:
            if (b.size() < 4) return truncated();
            return {};
        case kMsgInfo110:
            for (int i = 0; i < 3; ++i) {
                if (auto s = parseString(b); !s) return std::unexpected(s.error());
            }
            return {};
        case kMsgInfo112:
            return unpackRecords(b, 3);
        case kMsgInfo113:
            return unpackRecords(b, 2);
        default:
            return {};
    }
}

}  // namespace station
