// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

#include "internal/net/net.hpp"
#include "station/cert.hpp"

namespace station {

using errors::Error;
using errors::Result;
using errors::Status;

const Error& errHostMismatch() {
    static const Error e("host mismatch");
    return e;
}

namespace {

// Empties this thread's OpenSSL error queue, oldest entry first, joined by "; ". The fallback is
// used when the queue was empty.
std::string sslErrors(const char* fallback) {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? fallback : out;
}

// Sixteen bytes hold an IPv6 address, the larger form. A bracketed "[::1]" is rejected by
// inet_pton and so counts as a name.
bool isIPLiteral(const std::string& h) {
    unsigned char buf[16];
    return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Per-handshake verification context, reachable from the verify callback.
struct VerifyState {
    const TlsSettings* settings = nullptr;
    // The callback can only return a number, so the exact reason travels back to Handshake here.
    std::optional<Error> err;
};
int verifyIndex() {
    static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return idx;
}

// Replaces the library's certificate verification with verifyPeer.
int verifyCallback(X509_STORE_CTX* ctx, void* /*arg*/) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* vs = static_cast<VerifyState*>(SSL_get_ex_data(ssl, verifyIndex()));
    // Handshake clears the slot when it ends, so a verification without state is refused.
    if (vs == nullptr) return 0;
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(ctx);
    auto s = verifyPeer(vs->settings->host, vs->settings->roots.get(), leaf, reinterpret_cast<STACK_OF_X509*>(chain));
    if (!s) {
        vs->err = s.error();
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

}  // namespace

Result<std::shared_ptr<TlsSettings>> tlsConfig(const std::string& host, std::string_view caPem, bool haveIdentity,
                                               const ClientIdentity* identity) {
    std::shared_ptr<X509_STORE> roots(X509_STORE_new(), X509_STORE_free);
    int added = 0;
    BIO* bio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
    // Every block in turn: an unreadable or foreign block is passed over, so it cannot
    // hide the certificates after it.
    for (;;) {
        const size_t left = BIO_ctrl_pending(bio);
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        const int ok = PEM_read_bio(bio, &name, &header, &data, &len);
        if (ok == 1) {
            if (std::string_view(name) == PEM_STRING_X509 || std::string_view(name) == PEM_STRING_X509_OLD ||
                std::string_view(name) == PEM_STRING_X509_TRUSTED) {
                const unsigned char* p = data;
                X509* x = std::string_view(name) == PEM_STRING_X509_TRUSTED ? d2i_X509_AUX(nullptr, &p, len)
                                                                            : d2i_X509(nullptr, &p, len);
                if (x != nullptr && X509_STORE_add_cert(roots.get(), x) == 1) ++added;
                X509_free(x);
            }
            OPENSSL_free(name);
            OPENSSL_free(header);
            OPENSSL_free(data);
        }
        ERR_clear_error();
        // No block left, or nothing consumed.
        if ((ok != 1 && BIO_ctrl_pending(bio) == 0) || BIO_ctrl_pending(bio) >= left) break;
    }
    BIO_free(bio);
    ERR_clear_error();
    if (added == 0) return errors::fail("ca bundle");

    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return errors::fail(sslErrors("tls context"));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.get(), verifyCallback, nullptr);
    if (haveIdentity && identity != nullptr) {
        if (SSL_CTX_use_certificate(ctx.get(), identity->cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(ctx.get(), identity->key.get()) != 1) {
            return errors::fail(sslErrors("client certificate"));
        }
    }
    auto s = std::make_shared<TlsSettings>();
    s->ctx = ctx;
    s->roots = roots;
    s->host = host;
    return s;
}

Status verifyPeer(const std::string& hostIn, X509_STORE* roots, X509* leaf, STACK_OF_X509* intermediates) {
    if (leaf == nullptr) return errors::fail("no peer certificate");
    X509_STORE_CTX* vctx = X509_STORE_CTX_new();
    STACK_OF(X509)* inter = reinterpret_cast<STACK_OF(X509)*>(intermediates);
    X509_STORE_CTX_init(vctx, roots, leaf, inter);
    X509_STORE_CTX_set_purpose(vctx, X509_PURPOSE_SSL_SERVER);
    // Every certificate of the CA bundle is a trust anchor, an intermediate as well.
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(vctx), X509_V_FLAG_PARTIAL_CHAIN);
    int ok = X509_verify_cert(vctx);
    int verr = X509_STORE_CTX_get_error(vctx);
    X509_STORE_CTX_free(vctx);
    if (ok != 1) {
        ERR_clear_error();
        return errors::fail(std::string("x509: ") + X509_verify_cert_error_string(verr));
    }
    std::string host = hostIn;
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (isIPLiteral(host)) {
        if (X509_check_ip_asc(leaf, host.c_str(), 0) == 1) return {};
    } else if (X509_check_host(leaf, host.data(), host.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1) {
        return {};
    }
    return errors::fail(errHostMismatch());
}

TlsClient::TlsClient(std::shared_ptr<net::TcpConn> conn, SSL* ssl) : conn_(std::move(conn)), ssl_(ssl) {}

// SSL_free also frees both BIOs, which SSL_set_bio handed over to ssl_.
TlsClient::~TlsClient() { SSL_free(ssl_); }

// The BIO is drained under sslMu_ but sent after its release, so a slow socket does not keep the
// reader from ssl_. The caller's writeMu_ spans both steps, so two flushes cannot swap their
// records.
Status TlsClient::flushLocked() {
    std::vector<uint8_t> out;
    {
        std::lock_guard l(sslMu_);
        BIO* wbio = SSL_get_wbio(ssl_);
        size_t pending = BIO_ctrl_pending(wbio);
        out.resize(pending);
        if (pending > 0) BIO_read(wbio, out.data(), static_cast<int>(pending));
    }
    if (out.empty()) return {};
    return conn_->WriteAll(out);
}

Result<std::unique_ptr<TlsClient>> TlsClient::Handshake(std::shared_ptr<net::TcpConn> conn,
                                                        const TlsSettings& settings) {
    SSL* ssl = SSL_new(settings.ctx.get());
    if (ssl == nullptr) return errors::fail(sslErrors("tls session"));
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio, -1);
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_connect_state(ssl);
    std::unique_ptr<TlsClient> c(new TlsClient(conn, ssl));
    VerifyState vs{&settings, std::nullopt};
    SSL_set_ex_data(ssl, verifyIndex(), &vs);
    uint8_t buf[16384];
    for (;;) {
        int rc, err;
        {
            std::lock_guard l(c->sslMu_);
            ERR_clear_error();
            rc = SSL_do_handshake(ssl);
            err = SSL_get_error(ssl, rc);
        }
        {
            std::lock_guard w(c->writeMu_);
            if (auto s = c->flushLocked(); !s) {
                SSL_set_ex_data(ssl, verifyIndex(), nullptr);
                return std::unexpected(s.error());
            }
        }
        if (rc == 1) break;
        if (err != SSL_ERROR_WANT_READ) {
            SSL_set_ex_data(ssl, verifyIndex(), nullptr);
            if (vs.err) return std::unexpected(*vs.err);
            return errors::fail("tls handshake: " + sslErrors("failed"));
        }
        auto n = conn->Read(buf);
        if (!n) {
            SSL_set_ex_data(ssl, verifyIndex(), nullptr);
            return std::unexpected(n.error());
        }
        std::lock_guard l(c->sslMu_);
        BIO_write(SSL_get_rbio(ssl), buf, static_cast<int>(*n));
    }
    SSL_set_ex_data(ssl, verifyIndex(), nullptr);
    return c;
}

Status TlsClient::readSome(std::span<uint8_t> b, size_t& got) {
    uint8_t raw[16384];
    for (;;) {
        int rc, err;
        {
            std::lock_guard l(sslMu_);
            ERR_clear_error();
            rc = SSL_read(ssl_, b.data(), static_cast<int>(b.size()));
            err = SSL_get_error(ssl_, rc);
        }
        // Reading may produce records to send (for example a key update).
        {
            std::lock_guard w(writeMu_);
            if (auto s = flushLocked(); !s) return s;
        }
        if (rc > 0) {
            got = static_cast<size_t>(rc);
            return {};
        }
        if (err == SSL_ERROR_ZERO_RETURN) return errors::fail(net::errEOF());
        if (err != SSL_ERROR_WANT_READ) return errors::fail("tls read: " + sslErrors("failed"));
        auto n = conn_->Read(raw);
        if (!n) return std::unexpected(n.error());
        std::lock_guard l(sslMu_);
        BIO_write(SSL_get_rbio(ssl_), raw, static_cast<int>(*n));
    }
}

Status TlsClient::ReadFull(std::span<uint8_t> b) {
    size_t done = 0;
    while (done < b.size()) {
        size_t got = 0;
        auto s = readSome(b.subspan(done), got);
        if (!s) {
            if (s.error().Is(net::errEOF()) && done > 0) return errors::fail(errUnexpectedEOF());
            return s;
        }
        done += got;
    }
    return {};
}

Status TlsClient::Write(std::span<const uint8_t> b) {
    std::lock_guard w(writeMu_);
    {
        std::lock_guard l(sslMu_);
        ERR_clear_error();
        int rc = SSL_write(ssl_, b.data(), static_cast<int>(b.size()));
        if (rc <= 0) return errors::fail("tls write: " + sslErrors("failed"));
    }
    return flushLocked();
}

}  // namespace station
