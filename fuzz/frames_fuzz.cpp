// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The frame reader on an arbitrary byte stream delivered in arbitrary pieces.
// Input: byte 0 picks the length limit (the pre-login or the normal one), byte 1 the
// largest piece a read returns, the rest is the stream. Properties:
// - a frame is returned only when its length is within 2 .. limit, and writing it
//   again gives back exactly the bytes it was read from;
// - a length outside the limit fails with "frame length N" after the header only;
// - a stream that ends inside a header or a body fails with "unexpected EOF", one
//   that ends before a header or right before a body with the end of the stream;
// - the way the stream is cut into pieces changes nothing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "station/protocol.hpp"

using namespace station;

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}
void check(bool ok, const char* what) {
    if (!ok) fault(what);
}

const errors::Error& endOfStream() {
    static const errors::Error e("EOF");
    return e;
}

// A stream over a buffer that hands out at most `piece` bytes per underlying read, as a
// socket may; ReadFull gathers them.
class PieceReader : public ByteReader {
public:
    PieceReader(const uint8_t* d, size_t n, size_t piece) : d_(d), n_(n), piece_(piece) {}
    errors::Status ReadFull(std::span<uint8_t> b) override {
        size_t got = 0;
        while (got < b.size()) {
            if (pos_ == n_) {
                if (got == 0) return std::unexpected(endOfStream());
                return std::unexpected(errUnexpectedEOF());
            }
            size_t k = std::min({piece_, b.size() - got, n_ - pos_});
            std::memcpy(b.data() + got, d_ + pos_, k);
            pos_ += k;
            got += k;
        }
        return {};
    }
    size_t pos() const { return pos_; }

private:
    const uint8_t* d_;
    size_t n_;
    size_t pos_ = 0;
    size_t piece_;
};

class Collect : public ByteWriter {
public:
    errors::Status Write(std::span<const uint8_t> b) override {
        out.insert(out.end(), b.begin(), b.end());
        return {};
    }
    Bytes out;
};

struct Outcome {
    std::vector<Frame> frames;
    std::string error;
    size_t consumed = 0;
};

Outcome readAll(const uint8_t* d, size_t n, uint32_t max, size_t piece) {
    PieceReader r(d, n, piece);
    Outcome o;
    for (;;) {
        const size_t start = r.pos();
        auto f = readFrameMax(r, max);
        if (!f) {
            o.error = f.error().text();
            const size_t left = n - start;
            if (left == 0) {
                check(f.error().Is(endOfStream()), "the end between frames is not the end of the stream");
            } else if (left < 4) {
                check(f.error().Is(errUnexpectedEOF()), "a cut header is not \"unexpected EOF\"");
            } else {
                const uint32_t len = uint32_t(d[start]) << 24 | uint32_t(d[start + 1]) << 16 |
                                     uint32_t(d[start + 2]) << 8 | d[start + 3];
                if (len < 2 || len > max) {
                    check(o.error == "frame length " + std::to_string(len), "wrong length error");
                    check(r.pos() == start + 4, "read past the header of a refused frame");
                } else {
                    // The body follows the header's rules: nothing of it is the end of
                    // the stream, part of it is a truncation.
                    check(left - 4 < len, "a whole frame was refused");
                    check(f.error().Is(left == 4 ? endOfStream() : errUnexpectedEOF()),
                          "a cut frame ends with the wrong error");
                }
            }
            o.consumed = start;
            return o;
        }
        const size_t len = r.pos() - start - 4;
        check(len >= 2 && len <= max, "a frame outside the limit was returned");
        check(f->body.size() + 2 == len, "body length differs from the frame length");
        Collect w;
        check(writeFrame(w, f->type, f->body).has_value(), "writing a frame failed");
        check(w.out.size() == len + 4 && std::memcmp(w.out.data(), d + start, len + 4) == 0,
              "a frame does not write back to its bytes");
        o.frames.push_back(std::move(*f));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t max = (data[0] & 1) ? kFrameMax : kPreLoginMax;
    const size_t piece = 1 + data[1];
    data += 2;
    size -= 2;

    Outcome pieces = readAll(data, size, max, piece);
    Outcome whole = readAll(data, size, max, size + 1);
    check(
        pieces.error == whole.error && pieces.consumed == whole.consumed && pieces.frames.size() == whole.frames.size(),
        "the pieces of the stream changed what was read");
    for (size_t i = 0; i < whole.frames.size(); ++i) {
        check(pieces.frames[i].type == whole.frames[i].type && pieces.frames[i].body == whole.frames[i].body,
              "the pieces of the stream changed a frame");
    }
    return 0;
}
