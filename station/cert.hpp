// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// The certificate directory of protocol v3: the station's RSA key, its signing request,
// the client certificate the reflector issues and the reflector's CA bundle, each a PEM
// file. These operations create, load, cross-check and write those files; none keeps
// state between calls.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.hpp"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace station {

struct X509Free {
    void operator()(X509* x) const;
};
struct PKeyFree {
    void operator()(EVP_PKEY* k) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// What the TLS layer offers as the station's identity: the certificate's DER bytes
// (the whole one-element chain), the private key and the parsed certificate.
struct ClientIdentity {
    std::vector<uint8_t> certDER;
    PKeyPtr key;
    X509Ptr cert;
};

// A condition the station cannot go on after. Empty text means success; err, when set,
// is the underlying failure that goes with the text.
struct CertFatal {
    std::string text;
    std::optional<errors::Error> err;

    bool ok() const { return text.empty(); }
};

struct IdentityResult {
    std::optional<ClientIdentity> identity;  // set exactly when the station has an identity
    CertFatal fatal;

    bool have() const { return identity.has_value(); }
};

inline constexpr const char* kCAFile = "ca.pem";
inline constexpr const char* kCertFile = "cert.pem";
inline constexpr const char* kKeyFile = "key.pem";
inline constexpr const char* kCSRFile = "csr.pem";

// dir joined with a file name, cleaned (as the user sees it in "Cannot create " texts).
std::filesystem::path certPath(const std::filesystem::path& dir, const char* file);

// Creates the directory (last element only) with mode 0700; an existing directory is
// fine and keeps its mode.
errors::Status ensureCertDir(const std::filesystem::path& dir);

// SHA-256 of ca.pem; nullopt when the file does not exist.
errors::Result<std::optional<std::array<uint8_t, 32>>> caDigest(const std::filesystem::path& dir);

// Checks an RSASSA-PKCS1-v1_5 SHA-256 signature over the bundle's bytes by the RSA key of
// the signing certificate (the first PEM block of signingCert; not itself verified).
errors::Status verifyCABundle(std::string_view bundle, std::span<const uint8_t> signature,
                              std::string_view signingCert);

// Store ca.pem / cert.pem byte for byte, mode 0644.
errors::Status writeCABundle(const std::filesystem::path& dir, std::string_view bundle);
errors::Status writeClientCert(const std::filesystem::path& dir, std::string_view cert);

// True when both csr.pem and cert.pem exist and the request is the newer one.
errors::Result<bool> csrNewerThanCert(const std::filesystem::path& dir);

// The content of csr.pem.
errors::Result<std::string> readCSR(const std::filesystem::path& dir);

// Makes sure the key and the signing request exist; loads and checks the identity when
// a certificate is stored.
IdentityResult prepareIdentity(const std::filesystem::path& dir, std::string_view callsign);

// Whether the directory holds a client certificate signed by a certificate of its stored
// CA bundle: the station has enrolled with the reflector that bundle belongs to. Missing
// or unreadable files are no enrolment.
bool enrolled(const std::filesystem::path& dir);

// Loads certificate and key and checks that they belong together and to the callsign.
IdentityResult loadPair(const std::filesystem::path& certPath, const std::filesystem::path& keyPath,
                        std::string_view callsign);

// Writes csr.pem for the stored key when it is missing.
CertFatal ensureCSR(const std::filesystem::path& dir, std::string_view callsign);

// Generates the key when keyMissing (never replacing a file), and writes the request
// when the key is new or csr.pem is missing.
CertFatal ensureKeyAndCSR(const std::filesystem::path& dir, std::string_view callsign, bool keyMissing);

// Builds a PKCS #10 request for the callsign signed by key and stores it with mode 0644.
errors::Status writeCSR(const std::filesystem::path& path, EVP_PKEY* key, std::string_view callsign);

// The first PEM block of the file parsed as an X.509 certificate ("certificate" if none).
errors::Result<X509Ptr> loadCert(const std::filesystem::path& path);

// An RSA private key from a "PRIVATE KEY" (PKCS #8) or "RSA PRIVATE KEY" (PKCS #1)
// block; anything else fails with "key".
errors::Result<PKeyPtr> loadKey(const std::filesystem::path& path);

// Exclusive create with mode; fails when the file exists and leaves it as it was.
errors::Status writeNew(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
// Create or truncate, then set mode.
errors::Status writeMode(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace station
