// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "tools/reflector/tls.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "tools/reflector/codec.hpp"

namespace reflector {

using errors::Error;
using errors::fail;
using errors::Result;
using errors::Status;

namespace detail {

namespace {

// OpenSSL is asked twice: the call without a buffer gives the largest possible length, the second
// writes the signature and its true length, to which sig is cut.
Result<Bytes> signSHA256(EVP_PKEY* key, std::span<const uint8_t> data) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1)
        return sslFail("sign");
    Bytes sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) return sslFail("sign");
    sig.resize(len);
    return sig;
}

// ---------------------------------------------------------------------------
// Certificates.

std::string bioString(BIO* b) {
    BUF_MEM* m = nullptr;
    BIO_get_mem_ptr(b, &m);
    return m ? std::string(m->data, m->length) : std::string();
}

std::string certPEM(X509* x) {
    BioPtr b(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(b.get(), x);
    return bioString(b.get());
}

// With no cipher given, the key is written unencrypted, so its protection on disk is the file mode
// that LoadOrCreate sets.
std::string keyPEM(EVP_PKEY* k) {
    BioPtr b(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
    return bioString(b.get());
}

X509Ptr parseCert(const std::string& pem) {
    BioPtr b(BIO_new_mem_buf(pem.data(), int(pem.size())));
    return X509Ptr(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

PKeyPtr parseKey(const std::string& pem) {
    BioPtr b(BIO_new_mem_buf(pem.data(), int(pem.size())));
    return PKeyPtr(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
}

Result<PKeyPtr> newRSAKey() {
    PKeyPtr k(EVP_RSA_gen(2048));
    if (!k) return sslFail("generate key");
    return k;
}

struct CertTemplate {
    std::string cn;
    EVP_PKEY* key = nullptr;               // subject's public key
    X509* issuer = nullptr;                // none: self-signed
    EVP_PKEY* issuerKey = nullptr;         // signs
    long from = -3600, to = 365L * 86400;  // seconds from now
    bool ca = false;
    std::string keyUsage;
    std::string extKeyUsage;
    std::vector<std::string> sans;
};

Result<X509Ptr> makeCert(const CertTemplate& s) {
    X509Ptr x(X509_new());
    if (!x || X509_set_version(x.get(), 2) != 1) return sslFail("certificate");
    // Clearing the top bit below keeps the serial within 16 bytes in DER: a first byte of 0xff
    // becomes 0x7f, where otherwise a zero byte would be put in front to keep the number positive.
    auto serial = randomBytes(16);
    if (!serial) return std::unexpected(serial.error());
    (*serial)[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial->data(), int(serial->size()), nullptr);
    bool serialOK = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
    BN_free(bn);
    if (!serialOK) return sslFail("certificate serial");
    X509_gmtime_adj(X509_getm_notBefore(x.get()), s.from);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), s.to);
    X509_set_pubkey(x.get(), s.key);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(s.cn.c_str()),
                               int(s.cn.size()), -1, 0);
    X509_set_issuer_name(x.get(), s.issuer ? X509_get_subject_name(s.issuer) : name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells the extensions which certificates to look at. "hash" is worked out from
    // the subject's public key, so that has to be set by now, and "keyid:always" copies the
    // issuer's key identifier, which the CA has because makeCert adds one to every certificate.
    X509V3_set_ctx(&ctx, s.issuer ? s.issuer : x.get(), x.get(), nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (!ext) return false;
        bool ok = X509_add_ext(x.get(), ext, -1) == 1;
        X509_EXTENSION_free(ext);
        return ok;
    };
    bool ok = add(NID_basic_constraints, s.ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
              add(NID_key_usage, "critical," + s.keyUsage) && add(NID_subject_key_identifier, "hash");
    if (ok && !s.extKeyUsage.empty()) ok = add(NID_ext_key_usage, s.extKeyUsage);
    if (ok && s.issuer) ok = add(NID_authority_key_identifier, "keyid:always");
    if (!ok) return sslFail("certificate extensions");
    if (!s.sans.empty()) {
        GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
        for (const auto& san : s.sans) {
            GENERAL_NAME* g = GENERAL_NAME_new();
            if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(san.c_str())) {
                GENERAL_NAME_set0_value(g, GEN_IPADD, ip);
            } else {
                ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
                ASN1_STRING_set(dns, san.data(), int(san.size()));
                GENERAL_NAME_set0_value(g, GEN_DNS, dns);
            }
            sk_GENERAL_NAME_push(gens, g);
        }
        ERR_clear_error();  // a2i_IPADDRESS may leave a note for DNS names
        ok = X509_add1_ext_i2d(x.get(), NID_subject_alt_name, gens, 0, X509V3_ADD_DEFAULT) == 1;
        GENERAL_NAMES_free(gens);
        if (!ok) return sslFail("subject alternative names");
    }
    // Signing comes last because the signature covers all the fields set above; a later change
    // would make it invalid. The return value is the signature's length, hence the test for <= 0.
    if (X509_sign(x.get(), s.issuerKey, EVP_sha256()) <= 0) return sslFail("sign certificate");
    return x;
}

// ---------------------------------------------------------------------------
// Files.

Result<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(Error::Errno("read " + path, errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Status writeNew(const std::string& path, const std::string& data, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(Error::Errno("create " + path, errno));
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return fail(Error::Errno("write " + path, err));
        }
        off += size_t(n);
    }
    if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) return fail(Error::Errno("write " + path, errno));
    return {};
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string commonName(X509_NAME* name) {
    int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (i < 0) return {};
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    // The length is passed along, so a zero byte inside the name isn't taken as its end, and the
    // comparison in Issue sees the whole name.
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s))};
}

Result<SslCtxPtr> serverContext(const AuthorityKeys& k, const Options& o) {
    std::string cn = "reflector";
    for (const auto& san : o.sans) {
        if (!parseIP(san, 0)) {
            cn = san;
            break;
        }
    }
    CertTemplate tmpl;
    tmpl.cn = cn;
    tmpl.key = k.serverKey.get();
    tmpl.issuer = k.caCert.get();
    tmpl.issuerKey = k.caKey.get();
    if (o.expiredServerCert) {
        tmpl.from = -2 * 86400;
        tmpl.to = -86400;
    }
    tmpl.keyUsage = "digitalSignature,keyEncipherment";
    tmpl.extKeyUsage = "serverAuth";
    tmpl.sans = o.sans;
    auto cert = makeCert(tmpl);
    if (!cert) return std::unexpected(cert.error());
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return sslFail("tls");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    static const unsigned char sid[] = "orvalink-reflector";
    SSL_CTX_set_session_id_context(ctx.get(), sid, sizeof sid - 1);
    // Allows a write that has to be retried to come from another address, for instance after its
    // buffer was reallocated; OpenSSL would otherwise reject the retry.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The context takes references of its own, so cert may go out of scope on return. The CA in
    // the store is what client certificates are checked against.
    if (SSL_CTX_use_certificate(ctx.get(), cert->get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), k.serverKey.get()) != 1 ||
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), k.caCert.get()) != 1)
        return sslFail("tls");
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(k.caCert.get())));
    SSL_CTX_set_client_CA_list(ctx.get(), names);
    // Without the extra flag a client may send no certificate and still get through; a certificate
    // that is sent and doesn't verify fails the handshake in both cases.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | (o.requireClientCert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                       nullptr);
    return ctx;
}

std::string acceptTLS(SSL* ssl, int fd, Clock::duration timeout, const std::atomic<bool>& stopping) {
    if (!ssl || SSL_set_fd(ssl, fd) != 1) return sslError();
    // Fixed once before the loop, so slow progress in many small steps can't stretch the total
    // time.
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int r = SSL_accept(ssl);
        if (r == 1) return {};
        int e = SSL_get_error(ssl, r);
        short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (!ev) return sslError();
        if (stopping || !waitFd(fd, ev, deadline)) return "handshake timed out";
    }
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------
// Authority.

namespace {

Status finishAuthority(detail::AuthorityKeys& k) {
    k.bundlePEM = certPEM(k.caCert.get());
    k.signingCertPEM = certPEM(k.signCert.get());
    const auto* b = reinterpret_cast<const uint8_t*>(k.bundlePEM.data());
    // Digest and signature cover the exact PEM text of the bundle, so bundlePEM must not change
    // after this. caCert, signCert and signKey have to be set before the call.
    k.digest = sha256({b, k.bundlePEM.size()});
    auto sig = signSHA256(k.signKey.get(), {b, k.bundlePEM.size()});
    if (!sig) return std::unexpected(sig.error());
    k.signature = std::move(*sig);
    return {};
}

// The order is fixed: LoadOrCreate counts these files and later picks text[0] to text[4] by
// position.
const char* const kCAFiles[] = {"ca.pem", "ca-key.pem", "signing.pem", "signing-key.pem", "server-key.pem"};

}  // namespace

namespace {

// The CA and signing certificates for the keys in k, then the bundle material.
Status buildAuthority(detail::AuthorityKeys& keys) {
    auto* k = &keys;
    CertTemplate ca;
    ca.cn = "orvalink reflector CA";
    ca.key = k->caKey.get();
    ca.issuerKey = k->caKey.get();
    ca.to = 10L * 365 * 86400;
    ca.ca = true;
    ca.keyUsage = "keyCertSign,cRLSign";
    auto caCert = makeCert(ca);
    if (!caCert) return std::unexpected(caCert.error());
    k->caCert = std::move(*caCert);
    CertTemplate sign;
    sign.cn = "orvalink reflector CA bundle signer";
    sign.key = k->signKey.get();
    sign.issuer = k->caCert.get();
    sign.issuerKey = k->caKey.get();
    sign.to = 10L * 365 * 86400;
    sign.keyUsage = "digitalSignature";
    auto signCert = makeCert(sign);
    if (!signCert) return std::unexpected(signCert.error());
    k->signCert = std::move(*signCert);
    return finishAuthority(*k);
}

}  // namespace

Result<Authority> Authority::Generate() {
    auto k = std::make_shared<detail::AuthorityKeys>();
    // The three keys are made side by side: RSA key generation is the slow part.
    Result<PKeyPtr> made[3] = {fail("unset"), fail("unset"), fail("unset")};
    {
        std::jthread t1([&] { made[1] = newRSAKey(); }), t2([&] { made[2] = newRSAKey(); });
        made[0] = newRSAKey();
    }
    PKeyPtr* slots[3] = {&k->caKey, &k->signKey, &k->serverKey};
    for (int i = 0; i < 3; ++i) {
        if (!made[i]) return std::unexpected(made[i].error());
        *slots[i] = std::move(*made[i]);
    }
    if (auto st = buildAuthority(*k); !st) return std::unexpected(st.error());
    Authority a;
    a.keys_ = std::move(k);
    return a;
}

Result<Authority> Authority::FromKeys(const std::string& kCAKeyPEM, const std::string& kSigningKeyPEM,
                                      const std::string& kServerKeyPEM) {
    auto k = std::make_shared<detail::AuthorityKeys>();
    k->caKey = parseKey(kCAKeyPEM);
    k->signKey = parseKey(kSigningKeyPEM);
    k->serverKey = parseKey(kServerKeyPEM);
    if (!k->caKey || !k->signKey || !k->serverKey) return sslFail("authority keys");
    // Certificates are made anew here with random serials, so the same three keys give a different
    // bundle and digest on each call.
    if (auto st = buildAuthority(*k); !st) return std::unexpected(st.error());
    Authority a;
    a.keys_ = std::move(k);
    return a;
}

Result<Authority> Authority::LoadOrCreate(const std::string& dir) {
    size_t present = 0;
    for (const char* f : kCAFiles) present += exists(dir + "/" + f);
    if (present == 0) {
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::Errno("create " + dir, errno));
        auto a = Generate();
        if (!a) return a;
        const detail::AuthorityKeys& k = *a->keys_;
        std::pair<const char*, std::pair<std::string, mode_t>> files[] = {
            {"ca.pem", {k.bundlePEM, 0644}},
            {"ca-key.pem", {keyPEM(k.caKey.get()), 0600}},
            {"signing.pem", {k.signingCertPEM, 0644}},
            {"signing-key.pem", {keyPEM(k.signKey.get()), 0600}},
            {"server-key.pem", {keyPEM(k.serverKey.get()), 0600}},
        };
        for (auto& [name, content] : files)
            if (auto st = writeNew(dir + "/" + name, content.first, content.second); !st)
                return std::unexpected(st.error());
        return a;
    }
    if (present != std::size(kCAFiles)) return fail("incomplete CA material in " + dir);
    std::string text[std::size(kCAFiles)];
    for (size_t i = 0; i < std::size(kCAFiles); ++i) {
        auto t = readFile(dir + "/" + kCAFiles[i]);
        if (!t) return std::unexpected(t.error());
        text[i] = std::move(*t);
    }
    auto k = std::make_shared<detail::AuthorityKeys>();
    k->caCert = parseCert(text[0]);
    k->caKey = parseKey(text[1]);
    k->signCert = parseCert(text[2]);
    k->signKey = parseKey(text[3]);
    k->serverKey = parseKey(text[4]);
    if (!k->caCert || !k->caKey || !k->signCert || !k->signKey || !k->serverKey)
        return sslFail("CA material in " + dir + " does not parse");
    if (X509_check_private_key(k->caCert.get(), k->caKey.get()) != 1 ||
        X509_check_private_key(k->signCert.get(), k->signKey.get()) != 1)
        return sslFail("CA material in " + dir + ": certificate and key differ");
    if (auto st = finishAuthority(*k); !st) return std::unexpected(st.error());
    Authority a;
    a.keys_ = std::move(k);
    return a;
}

const std::string& Authority::bundlePEM() const { return keys_->bundlePEM; }
const Bytes& Authority::bundleDigest() const { return keys_->digest; }
const std::string& Authority::signingCertPEM() const { return keys_->signingCertPEM; }

Result<std::string> Authority::Issue(const std::string& csrPEM, const std::string& callsign) const {
    BioPtr b(BIO_new_mem_buf(csrPEM.data(), int(csrPEM.size())));
    ReqPtr req(PEM_read_bio_X509_REQ(b.get(), nullptr, nullptr, nullptr));
    if (!req) return sslFail("parse csr");
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
    if (!pub || X509_REQ_verify(req.get(), pub) != 1) return sslFail("csr signature");
    std::string cn = commonName(X509_REQ_get_subject_name(req.get()));
    if (cn != callsign) return fail("csr common name \"" + cn + "\" is not the callsign \"" + callsign + "\"");
    CertTemplate tmpl;
    tmpl.cn = cn;
    tmpl.key = pub;
    tmpl.issuer = keys_->caCert.get();
    tmpl.issuerKey = keys_->caKey.get();
    tmpl.keyUsage = "digitalSignature,keyEncipherment";
    tmpl.extKeyUsage = "clientAuth";
    auto cert = makeCert(tmpl);
    if (!cert) return std::unexpected(cert.error());
    return certPEM(cert->get());
}

}  // namespace reflector
