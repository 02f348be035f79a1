// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The peer's certificate authority and TLS server: the key and certificate material
// behind Authority, client certificates issued from CSRs, the server context of each
// Start and the server side of the in-place TLS hand-over.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <string>

#include "internal/errors/error.hpp"
#include "tools/reflector/net.hpp"
#include "tools/reflector/peer.hpp"
#include "tools/reflector/ssl_util.hpp"

namespace reflector::detail {

struct AuthorityKeys {
    PKeyPtr caKey, signKey, serverKey;
    X509Ptr caCert, signCert;
    std::string bundlePEM, signingCertPEM;
    Bytes digest, signature;
};

// The first common name of a certificate or request subject; empty when there is none.
std::string commonName(X509_NAME* name);

// A TLS server context with a fresh server certificate from the CA in k for the
// subject alternative names of o; client certificates of that CA are verified
// (required when o.requireClientCert).
errors::Result<SslCtxPtr> serverContext(const AuthorityKeys& k, const Options& o);

// Runs the server handshake of ssl (may be null) on the non-blocking fd until it
// completes, fails, timeout passes or stopping is set. Empty on success, else what
// went wrong.
std::string acceptTLS(SSL* ssl, int fd, Clock::duration timeout, const std::atomic<bool>& stopping);

}  // namespace reflector::detail
