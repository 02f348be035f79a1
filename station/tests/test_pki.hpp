// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Test-only certificate authority: makes CA certificates, issues client certificates for
// signing requests and server certificates with chosen names, all as PEM text, so tests
// of the certificate store and of TLS can build their own trust chains.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testpki {

enum class KeyKind { RSA, EC };

// A certificate and its private key (PKCS #8 "PRIVATE KEY" PEM).
struct Issued {
    std::string certPem;
    std::string keyPem;
};

// A fresh private key as PKCS #8 PEM, or for RSA optionally as PKCS #1 ("RSA PRIVATE KEY").
std::string makeKey(KeyKind kind = KeyKind::RSA, bool pkcs1 = false);

// A self-signed CA, or an intermediate CA signed by parent when it is given.
Issued makeCA(const std::string& cn, KeyKind kind = KeyKind::RSA, const Issued* parent = nullptr,
              std::chrono::seconds validity = std::chrono::hours(24));

// A signing request for keyPem with subject CN only (no extensions).
std::string makeCSR(const std::string& keyPem, const std::string& cn);

// A client certificate (clientAuth) for the request's public key, with subject CN = cn
// (whatever the request asks for). Negative validity gives an expired certificate.
std::string issueClientCert(const Issued& ca, const std::string& csrPem, const std::string& cn,
                            std::chrono::seconds validity = std::chrono::hours(24));

// A server certificate with a new RSA key, the given DNS and IP subject alternative names
// and extended key usages (OpenSSL short names such as "serverAuth"; empty = none). The
// subject's common name is cn if given, else the first DNS name, else "server".
Issued issueServerCert(const Issued& ca, const std::vector<std::string>& dnsNames,
                       const std::vector<std::string>& ipAddrs, std::chrono::seconds validity = std::chrono::hours(24),
                       const std::vector<std::string>& eku = {"serverAuth"}, const std::string& cn = "");

// RSASSA-PKCS1-v1_5 SHA-256 signature of data by an RSA key.
std::vector<uint8_t> signSHA256(const std::string& keyPem, std::string_view data);

// The DER bytes of the first certificate of a PEM text.
std::vector<uint8_t> certDER(const std::string& certPem);

}  // namespace testpki
