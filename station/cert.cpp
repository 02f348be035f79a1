// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/cert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>

namespace station {

void X509Free::operator()(X509* x) const { X509_free(x); }
void PKeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {

namespace fs = std::filesystem;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The library's reason for the most recent failure, after context; the error queue is
// emptied so that later calls start clean.
errors::Error sslError(std::string_view context) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    std::string text(context);
    // The text lies in the library's own tables, so it outlives the clearing of the queue above.
    // It is null for codes that have no reason string, and then the context stands alone.
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    if (reason != nullptr) {
        text += ": ";
        text += reason;
    }
    return errors::Error(std::move(text));
}

// Wipes a buffer that held key material when it goes out of scope.
struct Wipe {
    // Pointer and length are fixed at construction. The buffer must be declared before its Wipe,
    // so that it is destroyed after it, and must not be resized or moved in between.
    void* p;
    size_t n;
    ~Wipe() {
        if (p != nullptr) OPENSSL_cleanse(p, n);
    }
};

errors::Error sysError(std::string_view op, const fs::path& path, int err) {
    std::string prefix(op);
    prefix += ' ';
    prefix += path.string();
    return errors::Error::Errno(prefix, err);
}

// Result of examining a file: present, missing, or the system's error.
struct Examined {
    bool present = false;
    // Set only for failures other than a missing file. With present false and err empty the file
    // does not exist, and st means something only when present is true.
    std::optional<errors::Error> err;
    struct stat st {};
};

Examined examine(const fs::path& path) {
    Examined e;
    if (::stat(path.c_str(), &e.st) == 0) {
        e.present = true;
        return e;
    }
    if (errno != ENOENT) e.err = errors::Error::FromErrno(errno);
    return e;
}

// Reads to the end of the file. The open error keeps its errno, which caDigest relies on to tell a
// missing file from an unreadable one.
errors::Result<std::string> readFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(sysError("open", path, errno));
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved before close, which may overwrite errno. The file can be a private key, so the
            // part read so far and the stack buffer are both wiped on this path too.
            const int err = errno;
            ::close(fd);
            OPENSSL_cleanse(out.data(), out.size());
            OPENSSL_cleanse(buf, sizeof buf);
            return std::unexpected(sysError("read", path, err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    OPENSSL_cleanse(buf, sizeof buf);
    ::close(fd);
    return out;
}

// The caller's flags decide what happens to an existing file: O_EXCL refuses it, O_TRUNC empties
// it. The loop is needed because write may take fewer bytes than offered; done marks where the
// next call continues.
errors::Status writeFile(const fs::path& path, std::string_view bytes, mode_t mode, int flags) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
    if (fd < 0) return std::unexpected(sysError("open", path, errno));
    int writeErr = 0;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            writeErr = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The descriptor is closed even after a failed write, and the write error is reported first.
    // The result of close counts as well, since some file systems report a delayed write failure
    // only there.
    const int closeErr = ::close(fd) == 0 ? 0 : errno;
    if (writeErr != 0) return std::unexpected(sysError("write", path, writeErr));
    if (closeErr != 0) return std::unexpected(sysError("close", path, closeErr));
    // The mode given to open is cut down by the umask and ignored for a file that already exists.
    // Asking for 0644 under umask 077 would leave 0600 without this call.
    if (::chmod(path.c_str(), mode) != 0) return std::unexpected(sysError("chmod", path, errno));
    return {};
}

// The first PEM block of a text: its label and decoded bytes.
struct PemBlock {
    std::string label;
    std::vector<uint8_t> der;

    // Declaring the destructor suppresses the implicit moves, so they are requested by name;
    // copying is thereby deleted, which keeps key bytes from being duplicated by accident. A
    // moved-from block has an empty vector and nothing to wipe.
    PemBlock() = default;
    PemBlock(PemBlock&&) = default;
    PemBlock& operator=(PemBlock&&) = default;
    ~PemBlock() { OPENSSL_cleanse(der.data(), der.size()); }
};

std::optional<PemBlock> firstPemBlock(std::string_view text) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return std::nullopt;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    // Text without a PEM block leaves an entry in the error queue. The caller gets a plain
    // nullopt, so the entry is dropped here.
    ERR_clear_error();
    if (ok != 1) return std::nullopt;
    PemBlock b;
    b.label = name;
    b.der.assign(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The library's buffer is wiped as it is freed, because the block may be a private key. The
    // copy in b is wiped by its own destructor.
    OPENSSL_clear_free(data, static_cast<size_t>(len));
    return b;
}

errors::Result<X509Ptr> parseCert(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return std::unexpected(sslError("x509"));
    return cert;
}

// Null counts as not RSA, which covers a certificate whose public key cannot be decoded. RSA-PSS
// keys have a different id and are refused too.
bool isRSA(const EVP_PKEY* k) { return k != nullptr && EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA; }

// The subject's common name as UTF-8; the last one when there are several (the most
// specific in the name's order); empty when there is none or it cannot be read.
std::string commonName(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
    int idx = -1;
    // Each search resumes after the previous hit. With common names at entries 1 and 3, idx
    // becomes 1, then 3, and the next search returns a negative index that ends the loop.
    for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
        idx = i;
    }
    if (idx < 0) return {};
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) {
        ERR_clear_error();
        return {};
    }
    // Built from the length, so a zero byte inside the name is kept and cannot make a longer name
    // compare equal to its first part.
    std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return out;
}

// Copies the bytes out of a memory BIO, which keeps its own buffer and does not end it with a
// zero. When the content is a key, the caller has to wipe the returned string.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(n > 0 ? n : 0));
}

CertFatal fatal(const fs::path& path, errors::Error err) {
    return CertFatal{"Cannot create " + path.string(), std::move(err)};
}

// A requested extension with a fixed DER value.
bool addExtension(STACK_OF(X509_EXTENSION) * exts, int nid, bool critical, std::span<const uint8_t> der) {
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    if (value == nullptr || ASN1_OCTET_STRING_set(value, der.data(), static_cast<int>(der.size())) != 1) {
        ASN1_OCTET_STRING_free(value);
        return false;
    }
    // The extension takes its own copy of value, so value is freed whether or not this succeeds.
    // Once the push succeeds, ext belongs to the list and must not be freed here.
    X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, nid, critical ? 1 : 0, value);
    ASN1_OCTET_STRING_free(value);
    if (ext == nullptr) return false;
    if (sk_X509_EXTENSION_push(exts, ext) <= 0) {
        X509_EXTENSION_free(ext);
        return false;
    }
    return true;
}

// PKCS #1 RSAPrivateKey is SEQUENCE { version INTEGER, modulus INTEGER, ... }. The
// library's decoder also unwraps a PKCS #8 body given as "type-specific", so the shape
// is checked first to keep the two labels apart.
bool pkcs1Shape(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    long len = 0;
    int tag = 0, cls = 0;
    // ASN1_get_object moves p past the header to the content and sets bit 0x80 in its result on
    // error. A PKCS #8 body passes this test and the first INTEGER as well, but its second element
    // is the algorithm SEQUENCE, so the loop rejects it on the second round.
    int r = ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size()));
    if ((r & 0x80) != 0 || (r & V_ASN1_CONSTRUCTED) == 0 || tag != V_ASN1_SEQUENCE) return false;
    const unsigned char* end = p + len;
    for (int i = 0; i < 2; ++i) {
        // The limit is what remains of the outer sequence, so an INTEGER that claims to run past
        // its end is reported as an error before p is moved.
        r = ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(end - p));
        if ((r & 0x80) != 0 || cls != V_ASN1_UNIVERSAL || tag != V_ASN1_INTEGER) return false;
        p += len;
    }
    return true;
}

// basicConstraints: SEQUENCE { BOOLEAN FALSE }, the default written out explicitly.
constexpr uint8_t kBasicConstraints[] = {0x30, 0x03, 0x01, 0x01, 0x00};
// keyUsage: digitalSignature, keyEncipherment, keyAgreement (5 bits used).
constexpr uint8_t kKeyUsage[] = {0x03, 0x02, 0x03, 0xA8};
// extendedKeyUsage: SEQUENCE { clientAuth 1.3.6.1.5.5.7.3.2 }.
constexpr uint8_t kExtKeyUsage[] = {0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};

}  // namespace

// Normalising works on the text alone, without touching the disk: directory "a/../b" with file "x"
// gives "b/x". The result also appears in error messages.
fs::path certPath(const fs::path& dir, const char* file) { return (dir / file).lexically_normal(); }

errors::Status ensureCertDir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) {
        if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(sysError("chmod", dir, errno));
        return {};
    }
    const int mkErr = errno;
    if (mkErr != EEXIST) return std::unexpected(sysError("mkdir", dir, mkErr));
    // stat follows links, so a link to a directory is accepted. An existing directory keeps the
    // mode it has; anything else under that name is reported with mkdir's saved EEXIST.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(sysError("stat", dir, errno));
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(sysError("mkdir", dir, mkErr));
}

// SHA-256 over the raw bytes of the CA file, without parsing them. A missing file gives an empty
// optional and is no error; an empty file still has a digest.
errors::Result<std::optional<std::array<uint8_t, 32>>> caDigest(const fs::path& dir) {
    auto data = readFile(certPath(dir, kCAFile));
    if (!data) {
        if (data.error().errnoValue() == ENOENT) return std::optional<std::array<uint8_t, 32>>{};
        return std::unexpected(data.error());
    }
    std::array<uint8_t, 32> digest{};
    unsigned int n = 0;
    if (EVP_Digest(data->data(), data->size(), digest.data(), &n, EVP_sha256(), nullptr) != 1) {
        return std::unexpected(sslError("sha256"));
    }
    return std::optional(digest);
}

errors::Status verifyCABundle(std::string_view bundle, std::span<const uint8_t> signature,
                              std::string_view signingCert) {
    auto block = firstPemBlock(signingCert);
    if (!block) return errors::fail("signing certificate");
    auto cert = parseCert(block->der);
    if (!cert) return std::unexpected(cert.error());
    EVP_PKEY* pub = X509_get0_pubkey(cert->get());
    ERR_clear_error();
    if (!isRSA(pub)) return errors::fail("signing certificate");

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, pub) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
        return std::unexpected(sslError("rsa verify"));
    }
    const int rc = EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                                    reinterpret_cast<const unsigned char*>(bundle.data()), bundle.size());
    ERR_clear_error();
    if (rc != 1) return errors::fail("rsa: verification error");
    return {};
}

errors::Status writeCABundle(const fs::path& dir, std::string_view bundle) {
    return writeMode(certPath(dir, kCAFile), bundle, 0644);
}

errors::Status writeClientCert(const fs::path& dir, std::string_view cert) {
    return writeMode(certPath(dir, kCertFile), cert, 0644);
}

errors::Result<bool> csrNewerThanCert(const fs::path& dir) {
    const fs::path csrPath = certPath(dir, kCSRFile);
    const fs::path crtPath = certPath(dir, kCertFile);
    Examined csr = examine(csrPath);
    if (csr.err) return std::unexpected(errors::Error::Wrap("stat " + csrPath.string(), *csr.err));
    if (!csr.present) return false;
    Examined crt = examine(crtPath);
    if (crt.err) return std::unexpected(errors::Error::Wrap("stat " + crtPath.string(), *crt.err));
    if (!crt.present) return false;
    const timespec& a = csr.st.st_mtim;
    const timespec& b = crt.st.st_mtim;
    // Strictly newer, with nanoseconds deciding within the same second: 100 s + 500 ns against 100
    // s + 400 ns is true, while equal times are false.
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

errors::Result<std::string> readCSR(const fs::path& dir) { return readFile(certPath(dir, kCSRFile)); }

// Returns an identity when certificate and key load and agree. No identity together with an ok
// fatal is a normal outcome: key and signing request are in place and there is no certificate yet.
// A certificate without its key is an error, because a newly generated key could never match it.
IdentityResult prepareIdentity(const fs::path& dir, std::string_view callsign) {
    const fs::path crtPath = certPath(dir, kCertFile);
    const fs::path keyPath = certPath(dir, kKeyFile);
    Examined crt = examine(crtPath);
    Examined key = examine(keyPath);
    if (crt.err) return {std::nullopt, fatal(crtPath, errors::Error::Wrap("stat certificate", *crt.err))};
    if (key.err) return {std::nullopt, fatal(keyPath, errors::Error::Wrap("stat key", *key.err))};
    if (crt.present && !key.present) return {std::nullopt, CertFatal{"Certificate key is missing", std::nullopt}};
    if (crt.present) {
        IdentityResult pair = loadPair(crtPath, keyPath, callsign);
        if (!pair.fatal.ok()) return pair;
        // A missing signing request is recreated even though the pair is good, and a failure to do
        // so withholds the pair.
        CertFatal f = ensureCSR(dir, callsign);
        if (!f.ok()) return {std::nullopt, std::move(f)};
        return pair;
    }
    CertFatal f = ensureKeyAndCSR(dir, callsign, !key.present);
    return {std::nullopt, std::move(f)};
}

bool enrolled(const fs::path& dir) {
    auto cert = loadCert(certPath(dir, kCertFile));
    if (!cert) return false;
    auto bundle = readFile(certPath(dir, kCAFile));
    if (!bundle || bundle->size() > INT_MAX) return false;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bundle->data(), static_cast<int>(bundle->size())),
                                                  BIO_free);
    bool issued = false;
    while (bio && !issued) {
        X509Ptr ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!ca) break;
        EVP_PKEY* pub = X509_get0_pubkey(ca.get());
        issued = pub != nullptr && X509_verify(cert->get(), pub) == 1;
    }
    ERR_clear_error();  // the end of the bundle, or a block that is no certificate
    return issued;
}

IdentityResult loadPair(const fs::path& crtPath, const fs::path& keyPath, std::string_view callsign) {
    auto cert = loadCert(crtPath);
    if (!cert) return {std::nullopt, fatal(crtPath, errors::Error::Wrap("read certificate", cert.error()))};
    auto key = loadKey(keyPath);
    if (!key) return {std::nullopt, fatal(keyPath, errors::Error::Wrap("read key", key.error()))};

    EVP_PKEY* pub = X509_get0_pubkey(cert->get());
    ERR_clear_error();
    // EVP_PKEY_eq compares the public parts and returns 1 only for equality; 0 and negative
    // results both count as a mismatch.
    if (!isRSA(pub) || EVP_PKEY_eq(pub, key->get()) != 1) {
        ERR_clear_error();
        return {std::nullopt, CertFatal{"Certificate does not match the key", std::nullopt}};
    }
    if (commonName(cert->get()) != callsign) {
        return {std::nullopt, CertFatal{"Certificate callsign does not match", std::nullopt}};
    }

    ClientIdentity id;
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert->get(), &der);
    if (n <= 0) return {std::nullopt, fatal(crtPath, errors::Error::Wrap("read certificate", sslError("x509")))};
    id.certDER.assign(der, der + n);
    OPENSSL_free(der);
    id.key = std::move(*key);
    // The certificate is moved last, since pub points into it and the DER encoding above is made
    // from it.
    id.cert = std::move(*cert);
    return {std::move(id), CertFatal{}};
}

CertFatal ensureCSR(const fs::path& dir, std::string_view callsign) {
    const fs::path csrPath = certPath(dir, kCSRFile);
    Examined csr = examine(csrPath);
    if (csr.present) return {};
    if (csr.err) return fatal(csrPath, errors::Error::Wrap("stat signing request", *csr.err));
    auto key = loadKey(certPath(dir, kKeyFile));
    // Reported against the signing request's path, because that is the file that could not be
    // created; the wrapped error names the key.
    if (!key) return fatal(csrPath, errors::Error::Wrap("read key", key.error()));
    auto w = writeCSR(csrPath, key->get(), callsign);
    if (!w) return fatal(csrPath, w.error());
    return {};
}

CertFatal ensureKeyAndCSR(const fs::path& dir, std::string_view callsign, bool keyMissing) {
    const fs::path keyPath = certPath(dir, kKeyFile);
    const fs::path csrPath = certPath(dir, kCSRFile);
    PKeyPtr key;
    if (keyMissing) {
        key.reset(EVP_RSA_gen(2048));
        if (!key) return fatal(keyPath, errors::Error::Wrap("generate key", sslError("rsa")));
        BioPtr bio(BIO_new(BIO_s_secmem()));
        if (!bio ||
            PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
            return fatal(keyPath, errors::Error::Wrap("generate key", sslError("encode key")));
        }
        std::string pem = bioText(bio.get());
        Wipe wipe{pem.data(), pem.size()};
        auto w = writeNew(keyPath, pem, 0600);
        if (!w) return fatal(keyPath, w.error());
    } else {
        auto loaded = loadKey(keyPath);
        if (!loaded) return fatal(keyPath, errors::Error::Wrap("read key", loaded.error()));
        key = std::move(*loaded);
    }
    Examined csr = examine(csrPath);
    if (csr.err) return fatal(csrPath, errors::Error::Wrap("stat signing request", *csr.err));
    if (keyMissing || !csr.present) {
        auto w = writeCSR(csrPath, key.get(), callsign);
        if (!w) return fatal(csrPath, w.error());
    }
    return {};
}

errors::Status writeCSR(const fs::path& path, EVP_PKEY* key, std::string_view callsign) {
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
    if (!req) return std::unexpected(sslError("create signing request"));
    // The callsign goes in as given: a UTF8String without the library's length table.
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    if (X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
        X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(callsign.data()),
                                   static_cast<int>(callsign.size()), -1, 0) != 1 ||
        X509_REQ_set_pubkey(req.get(), key) != 1) {
        return std::unexpected(sslError("create signing request"));
    }
    // May be null on failure, which the chain below checks first. X509_REQ_add_extensions encodes
    // the list into the request, so the list is freed on success and failure alike.
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    const bool built = exts != nullptr && addExtension(exts, NID_basic_constraints, true, kBasicConstraints) &&
                       addExtension(exts, NID_key_usage, true, kKeyUsage) &&
                       addExtension(exts, NID_ext_key_usage, false, kExtKeyUsage) &&
                       X509_REQ_add_extensions(req.get(), exts) == 1;
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (!built) return std::unexpected(sslError("create signing request"));
    // Signing comes last because the signature covers the subject, public key and extensions;
    // changing any of them afterwards would invalidate it. Success returns the signature's length,
    // hence the test for <= 0.
    if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) return std::unexpected(sslError("sign signing request"));

    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) {
        return std::unexpected(sslError("encode signing request"));
    }
    return writeMode(path, bioText(bio.get()), 0644);
}

errors::Result<X509Ptr> loadCert(const fs::path& path) {
    auto data = readFile(path);
    if (!data) return std::unexpected(data.error());
    auto block = firstPemBlock(*data);
    if (!block) return errors::fail("certificate");
    return parseCert(block->der);
}

errors::Result<PKeyPtr> loadKey(const fs::path& path) {
    auto data = readFile(path);
    if (!data) return std::unexpected(data.error());
    Wipe wipe{data->data(), data->size()};
    auto block = firstPemBlock(*data);
    if (!block) return errors::fail("key");

    if (block->label == "PRIVATE KEY") {
        const unsigned char* p = block->der.data();
        std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
            d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block->der.size())), PKCS8_PRIV_KEY_INFO_free);
        if (!info) return std::unexpected(sslError("pkcs8"));
        PKeyPtr key(EVP_PKCS82PKEY(info.get()));
        if (!key) return std::unexpected(sslError("pkcs8"));
        if (!isRSA(key.get())) return errors::fail("key");
        return key;
    }
    if (block->label == "RSA PRIVATE KEY") {
        if (!pkcs1Shape(block->der)) {
            ERR_clear_error();
            return errors::fail("pkcs1: malformed RSA private key");
        }
        EVP_PKEY* raw = nullptr;
        std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> dctx(
            OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr,
                                          nullptr),
            OSSL_DECODER_CTX_free);
        const unsigned char* p = block->der.data();
        size_t len = block->der.size();
        if (!dctx || OSSL_DECODER_from_data(dctx.get(), &p, &len) != 1 || raw == nullptr) {
            EVP_PKEY_free(raw);
            return std::unexpected(sslError("pkcs1"));
        }
        PKeyPtr key(raw);
        if (!isRSA(key.get())) return errors::fail("key");
        return key;
    }
    return errors::fail("key");
}

// For files that must not exist yet: with O_EXCL an existing path, even a dangling link, makes the
// open fail with EEXIST.
errors::Status writeNew(const fs::path& path, std::string_view bytes, mode_t mode) {
    return writeFile(path, bytes, mode, O_EXCL);
}

// Creates the file or replaces its content in place. The rewrite also renews the modification time
// that csrNewerThanCert compares.
errors::Status writeMode(const fs::path& path, std::string_view bytes, mode_t mode) {
    return writeFile(path, bytes, mode, O_TRUNC);
}

}  // namespace station
