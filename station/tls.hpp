// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// TLS for the v3 control connection: the client settings (only the reflector's CA
// bundle is trusted, the client certificate is offered when there is one, no SNI), the
// reflector-certificate check that replaces the library's own, and a TLS client that
// runs over an already connected TCP stream so the connection is upgraded in place.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/errors/error.hpp"
#include "station/protocol.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;
typedef struct stack_st_X509 STACK_OF_X509;

namespace net {
class TcpConn;
}

namespace station {

struct ClientIdentity;

// The fixed error of a reflector certificate that is not valid for the configured host.
const errors::Error& errHostMismatch();

struct TlsSettings {
    std::shared_ptr<SSL_CTX> ctx;
    std::shared_ptr<X509_STORE> roots;
    std::string host;
};

errors::Result<std::shared_ptr<TlsSettings>> tlsConfig(const std::string& host, std::string_view caPem,
                                                       bool haveIdentity, const ClientIdentity* identity);

// Checks the reflector's certificate (leaf first, then intermediates) against the
// trusted roots: chain, validity, server-auth usage, then the host.
errors::Status verifyPeer(const std::string& host, X509_STORE* roots, X509* leaf, STACK_OF_X509* intermediates);

// A TLS client session on a TCP connection. The reader task reads while the session
// task writes; an internal lock serialises the two on the one TLS state.
class TlsClient : public ByteReader, public ByteWriter {
public:
    // Runs the client handshake; the connection's deadlines abort it.
    static errors::Result<std::unique_ptr<TlsClient>> Handshake(std::shared_ptr<net::TcpConn> conn,
                                                                const TlsSettings& settings);
    ~TlsClient() override;
    errors::Status ReadFull(std::span<uint8_t> b) override;
    errors::Status Write(std::span<const uint8_t> b) override;

private:
    TlsClient(std::shared_ptr<net::TcpConn> conn, SSL* ssl);
    errors::Status flushLocked();  // writeMu_ held
    errors::Status readSome(std::span<uint8_t> b, size_t& got);
    std::shared_ptr<net::TcpConn> conn_;
    SSL* ssl_;
    std::mutex sslMu_;    // guards ssl_ and its memory BIOs
    std::mutex writeMu_;  // keeps raw writes in the order TLS produced them
};

}  // namespace station
