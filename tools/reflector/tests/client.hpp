// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Raw clients for testing the reflector peer byte by byte: frame and datagram builders,
// a TCP client that can switch to TLS, a UDP client, and the crypto a station needs
// (HMAC answer, CSR, datagram sealing). Written apart from the peer's own codec so
// that a fault in one is not mirrored in the other; the sealing here opens datagrams
// with AES-CTR and a recomputed tag rather than the GCM decrypt call the peer uses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tools/reflector/peer.hpp"
#include "tools/reflector/tests/test_keys.hpp"

namespace rtest {

using reflector::Bytes;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// Bytes.

struct Build {
    // Grows by each call in big-endian order. The methods return *this, so a payload is built in
    // one expression: Build().u16(3).u16(0).b is 00 03 00 00.
    Bytes b;
    Build& u16(uint16_t v) {
        b.push_back(uint8_t(v >> 8));
        b.push_back(uint8_t(v & 0xff));
        return *this;
    }
    // The high half goes first, and the second cast keeps the low 16 bits: 0x00010002 becomes 00
    // 01 00 02.
    Build& u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
    Build& raw(const Bytes& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // The length prefix has 16 bits, so s may hold at most 65535 bytes for the prefix to match the
    // data.
    Build& blob(const Bytes& s) { return u16(uint16_t(s.size())).raw(s); }
    Build& str(const std::string& s) { return blob(Bytes(s.begin(), s.end())); }
};

struct Parse {
    Bytes b;
    // The cursor moves only past bytes that were read. A read beyond the end clears ok, which no
    // later read sets again, so a caller can make a whole series of reads and check once at the
    // end.
    size_t at = 0;
    bool ok = true;
    explicit Parse(Bytes bytes) : b(std::move(bytes)) {}
    uint16_t u16() {
        // The comma expression clears ok and returns 0 in one statement.
        if (at + 2 > b.size()) return ok = false, 0;
        uint16_t v = uint16_t(b[at] << 8 | b[at + 1]);
        at += 2;
        return v;
    }
    uint32_t u32() {
        // The high half is read in a statement of its own because the two operands of | have no
        // fixed order of evaluation.
        uint32_t hi = u16();
        return hi << 16 | u16();
    }
    Bytes blob() {
        size_t n = u16();
        // Covers both a missing length and one that runs past the end: for 00 05 41, n is 5 and at
        // is 2, and 7 exceeds the size of 3, so the result is empty and ok is false.
        if (!ok || at + n > b.size()) return ok = false, Bytes{};
        Bytes v(b.begin() + long(at), b.begin() + long(at + n));
        at += n;
        return v;
    }
    std::string str() {
        Bytes v = blob();
        return {v.begin(), v.end()};
    }
    std::vector<std::string> strList() {
        // The leading count sets the size at once, so a truncated list still has that many
        // entries, with empty strings where data ran out. Check ok to tell the two cases apart.
        std::vector<std::string> out(u16());
        for (auto& s : out) s = str();
        return out;
    }
    // Also false when bytes are left over, which lets a test catch trailing data.
    bool end() const { return ok && at == b.size(); }
};

inline Bytes bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

inline Bytes hmacSHA1(const std::string& key, const Bytes& data) {
    unsigned char out[20];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), out, &len);
    return Bytes(out, out + len);
}

inline Bytes sha256(const std::string& s) {
    unsigned char out[32];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), out, &len, EVP_sha256(), nullptr);
    return Bytes(out, out + len);
}

// ---------------------------------------------------------------------------
// Sealing: AES-GCM with the tag cut to 8 bytes.

inline std::array<uint8_t, 12> iv(const Bytes& prefix, uint16_t clientID, uint32_t counter) {
    std::array<uint8_t, 12> v{};
    std::memcpy(v.data(), prefix.data(), 6);
    v[6] = uint8_t(clientID >> 8), v[7] = uint8_t(clientID);
    v[8] = uint8_t(counter >> 24), v[9] = uint8_t(counter >> 16), v[10] = uint8_t(counter >> 8),
    v[11] = uint8_t(counter);
    return v;
}

// Returns tag (8) ‖ ciphertext.
inline Bytes seal(const Bytes& key, const std::array<uint8_t, 12>& nonce, const Bytes& aad, const Bytes& plain) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // The key must be 16 bytes for AES-128; 12 bytes is GCM's default IV length, so no length has
    // to be set.
    EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data());
    int len = 0;
    // With a null output pointer the bytes are authenticated but not encrypted. This must come
    // before the plaintext.
    if (!aad.empty()) EVP_EncryptUpdate(c, nullptr, &len, aad.data(), int(aad.size()));
    // The ciphertext goes straight after the tag's 8 bytes; GCM's final call writes nothing.
    Bytes out(8 + plain.size() + 16);
    if (!plain.empty()) EVP_EncryptUpdate(c, out.data() + 8, &len, plain.data(), int(plain.size()));
    EVP_EncryptFinal_ex(c, out.data() + 8 + plain.size(), &len);
    unsigned char tag[16];
    // The tag exists only after the final call. All 16 bytes are fetched and the first 8 are kept.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(c);
    std::memcpy(out.data(), tag, 8);
    // Drops the 16 spare bytes: 5 bytes of plaintext give 13 bytes of output.
    out.resize(8 + plain.size());
    return out;
}

// GCM's ciphertext is AES-CTR from the counter block IV ‖ 00000002; the tag is checked
// by sealing the recovered plaintext again.
inline std::optional<Bytes> open(const Bytes& key, const std::array<uint8_t, 12>& nonce, const Bytes& aad,
                                 const Bytes& tag, const Bytes& ct) {
    unsigned char block[16] = {};
    std::memcpy(block, nonce.data(), 12);
    // GCM uses counter block 1 to mask the tag, so the data starts at block 2.
    block[15] = 2;
    Bytes plain(ct.size());
    int len = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // CTR mode XORs a key stream, so encrypting the ciphertext gives back the plaintext.
    EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, key.data(), block);
    if (!ct.empty()) EVP_EncryptUpdate(c, plain.data(), &len, ct.data(), int(ct.size()));
    EVP_CIPHER_CTX_free(c);
    Bytes again = seal(key, nonce, aad, plain);
    // seal puts its tag in the first 8 bytes, so these are compared. A wrong key, IV, AAD or
    // ciphertext changes the tag and yields nullopt. The size test comes first to keep the
    // comparison within the tag.
    if (tag.size() != 8 || !std::equal(tag.begin(), tag.end(), again.begin())) return std::nullopt;
    return plain;
}

// The 6-byte header of type, client ID and sequence number is what RecvPlain expects at the front
// of a datagram.
inline Bytes plainDatagram(uint16_t type, uint16_t clientID, uint16_t seq, const Bytes& payload = {}) {
    return Build().u16(type).u16(clientID).u16(seq).raw(payload).b;
}

inline Bytes voicePayload(const Bytes& opus) { return Build().blob(opus).b; }

// Station → reflector data datagram: counter ‖ tag ‖ ct, IV with the station's client ID.
inline Bytes sealedDatagram(const Bytes& key, const Bytes& prefix, uint16_t clientID, uint32_t counter, uint16_t type,
                            const Bytes& payload = {}) {
    // The counter travels in clear, is authenticated as AAD and also enters the IV. The type is
    // encrypted together with the payload, so an empty payload gives 4 + 8 + 2 = 14 bytes.
    Bytes aad = Build().u32(counter).b;
    Bytes out = aad;
    Bytes s = seal(key, iv(prefix, clientID, counter), aad, Build().u16(type).raw(payload).b);
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

inline Bytes registration(const Bytes& key, const Bytes& prefix, uint16_t clientID) {
    // Unlike a data datagram, this one carries the client ID in clear, authenticated after a
    // counter of 0. Only the type, 1, is encrypted, for 6 + 8 + 2 = 16 bytes in all. Since the IV
    // uses counter 0, data from the same client must use other counters.
    Bytes aad = Build().u32(0).u16(clientID).b;
    Bytes out = aad;
    Bytes s = seal(key, iv(prefix, clientID, 0), aad, Build().u16(1).b);
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

struct Opened {
    uint32_t counter;
    uint16_t type;
    Bytes payload;
};

// Reflector → station datagram: sealed with client ID 0 in the IV.
inline std::optional<Opened> openFromReflector(const Bytes& key, const Bytes& prefix, const Bytes& dg) {
    // The least possible size is counter 4, tag 8 and encrypted type 2; the slices below depend on
    // it.
    if (dg.size() < 14) return std::nullopt;
    Bytes aad(dg.begin(), dg.begin() + 4), tag(dg.begin() + 4, dg.begin() + 12), ct(dg.begin() + 12, dg.end());
    uint32_t counter = Parse(aad).u32();
    auto plain = open(key, iv(prefix, 0, counter), aad, tag, ct);
    if (!plain || plain->size() < 2) return std::nullopt;
    return Opened{counter, uint16_t((*plain)[0] << 8 | (*plain)[1]), Bytes(plain->begin() + 2, plain->end())};
}

// ---------------------------------------------------------------------------
// Certificates.

struct KeyAndCSR {
    std::string keyPEM, csrPEM;
};

// A CSR for cn. Every CSR of the test binary uses the one fixed station key.
inline KeyAndCSR makeCSR(const std::string& cn) {
    static EVP_PKEY* const shared = [] {
        BIO* b = BIO_new_mem_buf(kStationKeyPEM, -1);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        return key;
    }();
    EVP_PKEY* k = shared;
    X509_REQ* req = X509_REQ_new();
    X509_REQ_set_version(req, 0);
    X509_NAME* name = X509_REQ_get_subject_name(req);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509_REQ_set_pubkey(req, k);
    X509_REQ_sign(req, k, EVP_sha256());
    auto pem = [](auto write) {
        BIO* b = BIO_new(BIO_s_mem());
        write(b);
        char* data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        std::string s(data, size_t(n));
        BIO_free(b);
        return s;
    };
    KeyAndCSR out{pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); }),
                  pem([&](BIO* b) { PEM_write_bio_X509_REQ(b, req); })};
    X509_REQ_free(req);
    return out;
}

// The caller owns the result and must free it; it is null when the PEM does not parse.
inline X509* readCert(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return x;
}

inline std::string commonName(X509* x) {
    // The zeroed buffer gives "" when the subject has no common name; longer names are cut to 255
    // bytes.
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
    return buf;
}

// Verifies cert against the CA in caPEM for a purpose (X509_PURPOSE_SSL_CLIENT, ...).
inline bool verifies(const std::string& certPEM, const std::string& caPEM, int purpose) {
    X509* cert = readCert(certPEM);
    X509* ca = readCert(caPEM);
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference, so ca is still freed below.
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    // Set after the init call, which resets the parameters. It makes verification check the
    // certificate's usage extensions as well as the chain.
    X509_STORE_CTX_set_purpose(ctx, purpose);
    // A certificate that did not parse gives false before verification is tried.
    bool ok = cert && ca && X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    X509_free(ca);
    X509_free(cert);
    return ok;
}

// RSASSA-PKCS1-v1_5 SHA-256 signature of data by the key of the certificate certPEM.
inline bool signatureOK(const std::string& data, const Bytes& sig, const std::string& certPEM) {
    X509* cert = readCert(certPEM);
    if (!cert) return false;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Both calls return 1 only on success; 0 and negative values, for a mismatch or an error,
    // count as false. The public key is borrowed from cert, so cert is freed after the check.
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert)) == 1 &&
              EVP_DigestVerify(md, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(data.data()),
                               data.size()) == 1;
    EVP_MD_CTX_free(md);
    X509_free(cert);
    return ok;
}

// ---------------------------------------------------------------------------
// Sockets.

inline bool sockaddrFor(const std::string& host, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
    // Only numeric addresses are accepted, IPv4 tried first. A name such as "localhost" returns
    // false, with ss zeroed and len untouched.
    ss = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
        return true;
    }
    return false;
}

struct Frame {
    uint16_t type = 0;
    Bytes payload;
};

// A station's control connection, raw: frames in and out, optionally inside TLS.
class TcpClient {
public:
    // Never reports failure by itself: with a bad address or refused connection fd_ stays or
    // becomes -1, and ok() tells.
    explicit TcpClient(uint16_t port, const std::string& host = "127.0.0.1") {
        sockaddr_storage ss;
        socklen_t len;
        if (!sockaddrFor(host, port, ss, len)) return;
        fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~TcpClient() {
        // The SSL object goes before the context and the socket. SSL_set_fd does not hand over the
        // descriptor, so it is closed here, and no TLS close message is sent.
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool Send(uint16_t type, const Bytes& payload = {}) {
        // The length counts the 2 type bytes but not itself: a 3-byte payload is announced as 00
        // 00 00 05.
        Bytes f = Build().u32(uint32_t(payload.size() + 2)).u16(type).raw(payload).b;
        size_t off = 0;
        while (off < f.size()) {
            // Loops because a send may take only part of the frame. MSG_NOSIGNAL turns a write to
            // a closed plain connection into an error instead of SIGPIPE.
            long n = ssl_ ? SSL_write(ssl_, f.data() + off, int(f.size() - off))
                          : ::send(fd_, f.data() + off, f.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += size_t(n);
        }
        return true;
    }

    // The next frame within the timeout, heartbeats skipped unless asked for; the raw
    // length field is kept in lastLength.
    std::optional<Frame> Read(Ms timeout = 2000ms, bool keepHeartbeats = false) {
        // One deadline covers header, body and skipped heartbeats, so a peer that only sends
        // heartbeats cannot prolong the wait.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            uint8_t hdr[4];
            if (!readExact(hdr, 4, deadline)) return std::nullopt;
            lastLength = uint32_t(hdr[0]) << 24 | uint32_t(hdr[1]) << 16 | uint32_t(hdr[2]) << 8 | hdr[3];
            // A frame must at least hold its type, and the 1 MiB cap bounds the allocation below.
            // After a refusal the body is still unread, so the stream is no longer at a frame
            // boundary.
            if (lastLength < 2 || lastLength > (1u << 20)) return std::nullopt;
            Bytes body(lastLength);
            if (!readExact(body.data(), body.size(), deadline)) return std::nullopt;
            Frame f{uint16_t(body[0] << 8 | body[1]), Bytes(body.begin() + 2, body.end())};
            if (f.type == reflector::kMsgHeartbeat && !keepHeartbeats) continue;
            return f;
        }
    }

    // Reads until a frame of that type; nullopt when another type or nothing comes.
    std::optional<Frame> Expect(uint16_t type, Ms timeout = 2000ms) {
        // Takes just one frame apart from heartbeats. A frame of another type is consumed and only
        // its type is kept. As Read drops heartbeats here, this cannot be used to wait for one.
        auto f = Read(timeout);
        if (!f || f->type != type) {
            unexpected = f ? int(f->type) : -1;
            return std::nullopt;
        }
        return f;
    }

    // True once the peer has closed the connection (end of stream within the timeout).
    bool WaitClosed(Ms timeout = 3000ms) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        uint8_t b;
        while (std::chrono::steady_clock::now() < deadline) {
            // Bytes already decrypted inside the SSL object are invisible to poll, so they are
            // read first without waiting.
            if (ssl_ && SSL_pending(ssl_) == 0 && !waitReadable(deadline)) return false;
            if (!ssl_ && !waitReadable(deadline)) return false;
            long n = ssl_ ? SSL_read(ssl_, &b, 1) : ::recv(fd_, &b, 1, 0);
            // Data that still arrives is discarded byte by byte; both an end of stream and a read
            // error such as a reset count as closed.
            if (n <= 0) return true;
        }
        return false;
    }

    // TLS client handshake on the connection: the server must chain to caPEM, allow
    // server authentication and match host (DNS name or IP). "" on success.
    std::string StartTLS(const std::string& caPEM, const std::string& host, const std::string& certPEM = "",
                         const std::string& keyPEM = "") {
        // To be called once, on a connected socket. The members own the context and session, and
        // once ssl_ is set, Send and Read go through TLS.
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        X509* ca = readCert(caPEM);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
        X509_free(ca);
        // On a client this makes the handshake itself fail when the server's chain or name does
        // not verify.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        if (!certPEM.empty()) {
            X509* c = readCert(certPEM);
            BIO* b = BIO_new_mem_buf(keyPEM.data(), int(keyPEM.size()));
            EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
            BIO_free(b);
            // The context takes its own references to certificate and key, so both local ones are
            // freed just after.
            SSL_CTX_use_certificate(ctx_, c);
            SSL_CTX_use_PrivateKey(ctx_, k);
            X509_free(c);
            EVP_PKEY_free(k);
        }
        ssl_ = SSL_new(ctx_);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        in6_addr a6;
        in_addr a4;
        // Certificates list IP addresses and DNS names as different kinds of entry, so the form of
        // host decides which check is set.
        if (inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1)
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        else
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
        SSL_set_fd(ssl_, fd_);
        // SSL_connect blocks on reads, so this ends the handshake if the peer is silent for 3
        // seconds. The timeout stays on the socket for later reads.
        timeval tv{3, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (SSL_connect(ssl_) == 1) return "";
        // Read before SSL_free, since the result lives in the session. It names a certificate
        // problem; other failures get the general text.
        long vr = SSL_get_verify_result(ssl_);
        std::string err = vr != X509_V_OK ? X509_verify_cert_error_string(vr) : "handshake failed";
        // Leftover entries in the thread's error queue could confuse a later OpenSSL call.
        ERR_clear_error();
        SSL_free(ssl_);
        ssl_ = nullptr;
        return err;
    }

    uint32_t lastLength = 0;
    // The type that made the last failed Expect give up, or -1 when no frame came. A successful
    // Expect leaves it as it was.
    int unexpected = 0;

private:
    bool waitReadable(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now()).count();
        // A negative timeout would make poll wait forever, so an expired deadline returns here.
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        // Also true on hangup or error, which the read that follows then reports.
        return ::poll(&p, 1, int(left)) > 0;
    }
    bool readExact(uint8_t* p, size_t n, std::chrono::steady_clock::time_point deadline) {
        while (n > 0) {
            // Polls only if no decrypted bytes are pending: one TLS record can hold header and
            // body, and after the header is read the socket may have nothing more to signal.
            if (!(ssl_ && SSL_pending(ssl_) > 0) && !waitReadable(deadline)) return false;
            long r = ssl_ ? SSL_read(ssl_, p, int(n)) : ::recv(fd_, p, n, 0);
            if (r <= 0) return false;
            // A read may return less than asked for, so the loop goes on until n bytes are in.
            p += r;
            n -= size_t(r);
        }
        return true;
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

// A station's voice socket.
class UdpClient {
public:
    explicit UdpClient(uint16_t port, const std::string& host = "127.0.0.1") {
        sockaddrFor(host, port, peer_, peerLen_);
        // The socket is left unconnected. The first Send gives it a local port, and Recv accepts
        // datagrams from any sender.
        fd_ = ::socket(peer_.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ~UdpClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    void Send(const Bytes& dg) {
        ::sendto(fd_, dg.data(), dg.size(), 0, reinterpret_cast<sockaddr*>(&peer_), peerLen_);
    }
    std::optional<Bytes> Recv(Ms timeout = 2000ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(timeout.count())) <= 0) return std::nullopt;
        uint8_t buf[2048];
        long n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return Bytes(buf, buf + n);
    }
    // The next datagram of a type (plain layout), skipping others.
    std::optional<Bytes> RecvPlain(uint16_t type, Ms timeout = 2000ms) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto d = Recv(left);
            if (!d) return std::nullopt;
            if (d->size() >= 6 && uint16_t((*d)[0] << 8 | (*d)[1]) == type) return d;
        }
    }

private:
    int fd_ = -1;
    sockaddr_storage peer_{};
    socklen_t peerLen_ = 0;
};

// ---------------------------------------------------------------------------
// Shared fixtures.

// One CA for the whole test binary, from fixed keys: RSA key generation is the slow part.
inline const reflector::Authority& testAuthority() {
    // Built on first use and then shared by every caller; dereferencing the result requires that
    // the fixed keys load.
    static const reflector::Authority a = *reflector::Authority::FromKeys(kCAKeyPEM, kSigningKeyPEM, kServerKeyPEM);
    return a;
}

inline reflector::Options baseOptions() {
    reflector::Options o;
    o.authority = testAuthority();
    // Matches loginV2's default key, so a test can log in without passing one.
    o.authKey = "secret";
    return o;
}

// A v2 login up to kMsgServerInfo; returns the client ID (0 on failure).
inline uint16_t loginV2(TcpClient& c, const std::string& callsign, const std::string& key = "secret") {
    c.Send(reflector::kMsgVersion, Build().u16(2).u16(0).b);
    auto ch = c.Expect(reflector::kMsgChallenge);
    if (!ch) return 0;
    // The HMAC covers the challenge's content without its length prefix. The answer is the
    // callsign followed by the 20-byte digest, each with its own length.
    c.Send(reflector::kMsgChallengeAnswer, Build().str(callsign).blob(hmacSHA1(key, Parse(ch->payload).blob())).b);
    if (!c.Expect(reflector::kMsgLoginOK)) return 0;
    auto info = c.Expect(reflector::kMsgServerInfo);
    if (!info) return 0;
    Parse p(info->payload);
    // The client ID is the second field, so the first is read and dropped. A payload too short for
    // both also gives 0.
    p.u16();
    return p.u16();
}

}  // namespace rtest
