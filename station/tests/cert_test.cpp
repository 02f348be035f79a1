// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

#include "station/cert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include "station/tests/test_pki.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put(const fs::path& p, std::string_view s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

timespec mtimeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mtim;
}

void setMtime(const fs::path& p, time_t sec) {
    timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Sets the process umask for one scope, to show that modes are set explicitly.
struct Umask {
    mode_t old;
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
};

struct ReqFree {
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

std::unique_ptr<X509_REQ, ReqFree> readReq(const fs::path& p) {
    std::string pem = slurp(p);
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509_REQ* r = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return std::unique_ptr<X509_REQ, ReqFree>(r);
}

class CertDir : public testing::Test {
protected:
    fs::path dir;
    const std::string callsign = "DL1ABC";

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "orva-cert-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path file(const char* name) const { return dir / name; }

    // Enrols like the reflector would: key and CSR by prepareIdentity, then a certificate
    // for that CSR with the given common name.
    testpki::Issued enrol(const std::string& cn) {
        auto first = station::prepareIdentity(dir, callsign);
        EXPECT_TRUE(first.fatal.ok()) << first.fatal.text;
        auto ca = testpki::makeCA("Test Reflector CA");
        auto csr = station::readCSR(dir);
        EXPECT_TRUE(csr);
        EXPECT_TRUE(station::writeClientCert(dir, testpki::issueClientCert(ca, *csr, cn)));
        return ca;
    }
};

TEST_F(CertDir, EmptyDirGetsKeyAndRequestAndSecondCallChangesNothing) {
    Umask um(0);  // modes must not depend on the umask in either direction
    auto r = station::prepareIdentity(dir, callsign);
    ASSERT_TRUE(r.fatal.ok()) << r.fatal.text;
    EXPECT_FALSE(r.have());
    EXPECT_EQ(listing(dir), (std::set<std::string>{"key.pem", "csr.pem"}));
    EXPECT_EQ(modeOf(file("key.pem")), 0600u);
    EXPECT_EQ(modeOf(file("csr.pem")), 0644u);

    const std::string keyPem = slurp(file("key.pem"));
    EXPECT_EQ(keyPem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    auto key = station::loadKey(file("key.pem"));
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
    const std::string csrPem = slurp(file("csr.pem"));
    EXPECT_EQ(csrPem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);

    const timespec keyTime = mtimeOf(file("key.pem")), csrTime = mtimeOf(file("csr.pem"));
    auto again = station::prepareIdentity(dir, callsign);
    ASSERT_TRUE(again.fatal.ok()) << again.fatal.text;
    EXPECT_FALSE(again.have());
    EXPECT_EQ(slurp(file("key.pem")), keyPem);
    EXPECT_EQ(slurp(file("csr.pem")), csrPem);
    EXPECT_EQ(mtimeOf(file("key.pem")).tv_nsec, keyTime.tv_nsec);
    EXPECT_EQ(mtimeOf(file("csr.pem")).tv_nsec, csrTime.tv_nsec);
    EXPECT_EQ(listing(dir).size(), 2u);
}

TEST_F(CertDir, RequestCarriesCallsignKeyAndExactExtensions) {
    ASSERT_TRUE(station::prepareIdentity(dir, callsign).fatal.ok());
    auto req = readReq(file("csr.pem"));
    ASSERT_TRUE(req);
    auto key = station::loadKey(file("key.pem"));
    ASSERT_TRUE(key);

    EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
    EXPECT_EQ(EVP_PKEY_eq(pub, key->get()), 1);
    EXPECT_EQ(X509_REQ_verify(req.get(), pub), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha256WithRSAEncryption);

    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
    const ASN1_STRING* cnValue = X509_NAME_ENTRY_get_data(cn);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cnValue)),
                          static_cast<size_t>(ASN1_STRING_length(cnValue))),
              callsign);

    // The extension request is the only attribute, with the three extensions in order.
    EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 1);
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
    ASSERT_NE(exts, nullptr);
    struct Want {
        int nid;
        bool critical;
        Bytes der;
    };
    const Want want[] = {
        {NID_basic_constraints, true, {0x30, 0x03, 0x01, 0x01, 0x00}},
        {NID_key_usage, true, {0x03, 0x02, 0x03, 0xA8}},
        {NID_ext_key_usage, false, {0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02}},
    };
    ASSERT_EQ(sk_X509_EXTENSION_num(exts), 3);
    for (int i = 0; i < 3; ++i) {
        X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(e)), want[i].nid) << i;
        EXPECT_EQ(X509_EXTENSION_get_critical(e) == 1, want[i].critical) << i;
        const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
        const uint8_t* p = ASN1_STRING_get0_data(v);
        EXPECT_EQ(Bytes(p, p + ASN1_STRING_length(v)), want[i].der) << i;
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
}

TEST_F(CertDir, CertificateWithoutKeyIsFatalAndCreatesNothing) {
    put(file("cert.pem"), "anything");
    auto r = station::prepareIdentity(dir, callsign);
    EXPECT_EQ(r.fatal.text, "Certificate key is missing");
    EXPECT_FALSE(r.fatal.err);
    EXPECT_FALSE(r.have());
    EXPECT_EQ(listing(dir), (std::set<std::string>{"cert.pem"}));
}

TEST_F(CertDir, RequestFollowsTheKey) {
    // An existing key without a request gets one, and the key file is left alone.
    const std::string keyPem = testpki::makeKey(testpki::KeyKind::RSA);
    put(file("key.pem"), keyPem);
    ASSERT_EQ(::chmod(file("key.pem").c_str(), 0640), 0);
    auto r = station::prepareIdentity(dir, callsign);
    ASSERT_TRUE(r.fatal.ok()) << r.fatal.text;
    EXPECT_EQ(slurp(file("key.pem")), keyPem);
    EXPECT_EQ(modeOf(file("key.pem")), 0640u);
    auto req = readReq(file("csr.pem"));
    ASSERT_TRUE(req);
    auto key = station::loadKey(file("key.pem"));
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req.get()), key->get()), 1);

    // An existing key keeps an existing request.
    put(file("csr.pem"), "old request");
    ASSERT_TRUE(station::prepareIdentity(dir, callsign).fatal.ok());
    EXPECT_EQ(slurp(file("csr.pem")), "old request");

    // A new key always gets a new request.
    fs::remove(file("key.pem"));
    ASSERT_TRUE(station::prepareIdentity(dir, callsign).fatal.ok());
    EXPECT_NE(slurp(file("key.pem")), keyPem);
    auto fresh = readReq(file("csr.pem"));
    ASSERT_TRUE(fresh);
    auto newKey = station::loadKey(file("key.pem"));
    ASSERT_TRUE(newKey);
    EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(fresh.get()), newKey->get()), 1);
}

TEST_F(CertDir, EnrolledIdentityLoadsAndMissingRequestIsRewritten) {
    enrol(callsign);
    const std::string certPem = slurp(file("cert.pem"));
    auto r = station::prepareIdentity(dir, callsign);
    ASSERT_TRUE(r.fatal.ok()) << r.fatal.text << (r.fatal.err ? ": " + r.fatal.err->text() : "");
    ASSERT_TRUE(r.have());
    EXPECT_EQ(r.identity->certDER, testpki::certDER(certPem));
    ASSERT_TRUE(r.identity->cert);
    ASSERT_TRUE(r.identity->key);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(r.identity->cert.get()), r.identity->key.get()), 1);

    // Deleting the request makes the next login write one newer than the certificate.
    setMtime(file("cert.pem"), 1000000000);
    fs::remove(file("csr.pem"));
    auto again = station::prepareIdentity(dir, callsign);
    ASSERT_TRUE(again.fatal.ok()) << again.fatal.text;
    EXPECT_TRUE(again.have());
    auto req = readReq(file("csr.pem"));
    ASSERT_TRUE(req);
    EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req.get()), again.identity->key.get()), 1);
    auto newer = station::csrNewerThanCert(dir);
    ASSERT_TRUE(newer);
    EXPECT_TRUE(*newer);
}

TEST_F(CertDir, PairChecks) {
    auto ca = testpki::makeCA("Test CA");
    const fs::path certFile = file("cert.pem"), keyFile = file("key.pem");
    const std::string key = testpki::makeKey(testpki::KeyKind::RSA);
    const std::string otherKey = testpki::makeKey(testpki::KeyKind::RSA);
    const std::string ecKey = testpki::makeKey(testpki::KeyKind::EC);
    const auto certFor = [&](const std::string& k, const std::string& cn) {
        return testpki::issueClientCert(ca, testpki::makeCSR(k, cn), cn);
    };
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        std::string fatal;
        std::string err;  // empty: no error expected
    };
    const Case cases[] = {
        {"callsign in other case", certFor(key, "dl1abc"), key, "Certificate callsign does not match", ""},
        {"callsign with suffix", certFor(key, "DL1ABC/P"), key, "Certificate callsign does not match", ""},
        {"other key", certFor(otherKey, callsign), key, "Certificate does not match the key", ""},
        {"EC certificate", certFor(ecKey, callsign), key, "Certificate does not match the key", ""},
        {"no PEM in certificate", "not a certificate", key, "Cannot create " + certFile.string(),
         "read certificate: certificate"},
        {"EC key", certFor(ecKey, callsign), ecKey, "Cannot create " + keyFile.string(), "read key: key"},
        {"valid", certFor(key, callsign), key, "", ""},
    };
    for (const Case& c : cases) {
        put(certFile, c.cert);
        put(keyFile, c.key);
        auto r = station::loadPair(certFile, keyFile, callsign);
        EXPECT_EQ(r.fatal.text, c.fatal) << c.name;
        EXPECT_EQ(r.fatal.err ? r.fatal.err->text() : "", c.err) << c.name;
        EXPECT_EQ(r.have(), c.fatal.empty()) << c.name;
    }

    // A certificate block that does not parse reports the parser's error.
    put(certFile, "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n");
    auto r = station::loadPair(certFile, keyFile, callsign);
    EXPECT_EQ(r.fatal.text, "Cannot create " + certFile.string());
    ASSERT_TRUE(r.fatal.err);
    EXPECT_EQ(r.fatal.err->text().rfind("read certificate: x509", 0), 0u) << r.fatal.err->text();
}

TEST_F(CertDir, ECKeyWithoutCertificateIsFatalOnTheKey) {
    put(file("key.pem"), testpki::makeKey(testpki::KeyKind::EC));
    auto r = station::prepareIdentity(dir, callsign);
    EXPECT_EQ(r.fatal.text, "Cannot create " + file("key.pem").string());
    ASSERT_TRUE(r.fatal.err);
    EXPECT_EQ(r.fatal.err->text(), "read key: key");
    ASSERT_NE(r.fatal.err->cause(), nullptr);
    EXPECT_EQ(r.fatal.err->cause()->text(), "key");
    EXPECT_FALSE(fs::exists(file("csr.pem")));
}

TEST_F(CertDir, LoadKeyAcceptsExactlyTwoForms) {
    const std::string rsa8 = testpki::makeKey(testpki::KeyKind::RSA);
    const std::string rsa1 = testpki::makeKey(testpki::KeyKind::RSA, true);
    ASSERT_EQ(rsa1.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    const std::string ec = testpki::makeKey(testpki::KeyKind::EC);
    // The PKCS #8 body under the PKCS #1 label, and an EC key under its own label.
    std::string rsa8AsPkcs1 = rsa8;
    rsa8AsPkcs1.replace(rsa8AsPkcs1.find("BEGIN PRIVATE KEY"), 17, "BEGIN RSA PRIVATE KEY");
    rsa8AsPkcs1.replace(rsa8AsPkcs1.find("END PRIVATE KEY"), 15, "END RSA PRIVATE KEY");
    std::string ecLabel = ec;
    ecLabel.replace(ecLabel.find("BEGIN PRIVATE KEY"), 17, "BEGIN EC PRIVATE KEY");
    ecLabel.replace(ecLabel.find("END PRIVATE KEY"), 15, "END EC PRIVATE KEY");

    struct Case {
        const char* name;
        std::string content;
        std::string errPrefix;  // empty: accepted
    };
    const Case cases[] = {
        {"pkcs8 rsa", rsa8, ""},
        {"pkcs1 rsa", rsa1, ""},
        {"pkcs1 after leading text", "comment line\n" + rsa1, ""},
        {"pkcs8 ec", ec, "key"},
        {"other label", ecLabel, "key"},
        {"no pem", "just text\n", "key"},
        {"pkcs8 garbage", "-----BEGIN PRIVATE KEY-----\nAAECAwQF\n-----END PRIVATE KEY-----\n", "pkcs8"},
        {"pkcs8 body as pkcs1", rsa8AsPkcs1, "pkcs1"},
    };
    for (const Case& c : cases) {
        put(file("key.pem"), c.content);
        auto k = station::loadKey(file("key.pem"));
        if (c.errPrefix.empty()) {
            ASSERT_TRUE(k) << c.name << ": " << k.error().text();
            EXPECT_EQ(EVP_PKEY_get_base_id(k->get()), EVP_PKEY_RSA) << c.name;
            continue;
        }
        ASSERT_FALSE(k) << c.name;
        if (c.errPrefix == "key") {
            EXPECT_EQ(k.error().text(), "key") << c.name;
        } else {
            EXPECT_EQ(k.error().text().rfind(c.errPrefix, 0), 0u) << c.name << ": " << k.error().text();
        }
    }
    auto missing = station::loadKey(file("absent.pem"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().errnoValue(), ENOENT);
    EXPECT_EQ(missing.error().text(), "open " + file("absent.pem").string() + ": No such file or directory");
}

TEST_F(CertDir, CSRNewerThanCert) {
    struct Case {
        const char* name;
        bool csr, cert;
        time_t csrTime, certTime;
        bool want;
    };
    const Case cases[] = {
        {"neither", false, false, 0, 0, false},       {"only csr", true, false, 2000, 0, false},
        {"only cert", false, true, 0, 2000, false},   {"csr newer", true, true, 2001, 2000, true},
        {"csr older", true, true, 1999, 2000, false}, {"same time", true, true, 2000, 2000, false},
    };
    for (const Case& c : cases) {
        fs::remove(file("csr.pem"));
        fs::remove(file("cert.pem"));
        if (c.csr) {
            put(file("csr.pem"), "r");
            setMtime(file("csr.pem"), c.csrTime);
        }
        if (c.cert) {
            put(file("cert.pem"), "c");
            setMtime(file("cert.pem"), c.certTime);
        }
        auto r = station::csrNewerThanCert(dir);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        EXPECT_EQ(*r, c.want) << c.name;
    }
}

TEST_F(CertDir, ExaminationErrorsNameTheFile) {
    // A regular file where the directory should be: every file below it is ENOTDIR.
    const fs::path notDir = file("plain");
    put(notDir, "x");
    auto newer = station::csrNewerThanCert(notDir);
    ASSERT_FALSE(newer);
    EXPECT_EQ(newer.error().text(), "stat " + (notDir / "csr.pem").string() + ": Not a directory");

    auto r = station::prepareIdentity(notDir, callsign);
    EXPECT_EQ(r.fatal.text, "Cannot create " + (notDir / "cert.pem").string());
    ASSERT_TRUE(r.fatal.err);
    EXPECT_EQ(r.fatal.err->text(), "stat certificate: Not a directory");
    EXPECT_EQ(r.fatal.err->errnoValue(), ENOTDIR);

    auto csr = station::ensureCSR(notDir, callsign);
    EXPECT_EQ(csr.text, "Cannot create " + (notDir / "csr.pem").string());
    ASSERT_TRUE(csr.err);
    EXPECT_EQ(csr.err->text(), "stat signing request: Not a directory");
}

TEST_F(CertDir, EnsureCertDir) {
    {
        Umask um(0777);
        const fs::path made = file("made");
        ASSERT_TRUE(station::ensureCertDir(made));
        EXPECT_EQ(modeOf(made), 0700u);
    }
    const fs::path existing = file("existing");
    fs::create_directory(existing);
    ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
    EXPECT_TRUE(station::ensureCertDir(existing));
    EXPECT_EQ(modeOf(existing), 0755u);

    const fs::path plain = file("plain");
    put(plain, "x");
    auto e = station::ensureCertDir(plain);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().errnoValue(), EEXIST);
    EXPECT_EQ(e.error().text(), "mkdir " + plain.string() + ": File exists");

    // Parents are not created.
    auto deep = station::ensureCertDir(file("a") / "b");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().errnoValue(), ENOENT);
    EXPECT_FALSE(fs::exists(file("a")));
}

TEST_F(CertDir, WriteNewAndWriteMode) {
    Umask um(0777);
    const fs::path p = file("key.pem");
    ASSERT_TRUE(station::writeNew(p, "first", 0600));
    EXPECT_EQ(slurp(p), "first");
    EXPECT_EQ(modeOf(p), 0600u);

    auto again = station::writeNew(p, "second", 0644);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().errnoValue(), EEXIST);
    EXPECT_EQ(slurp(p), "first");
    EXPECT_EQ(modeOf(p), 0600u);

    const fs::path q = file("cert.pem");
    ASSERT_TRUE(station::writeMode(q, "a much longer first content", 0644));
    EXPECT_EQ(modeOf(q), 0644u);
    ASSERT_EQ(::chmod(q.c_str(), 0600), 0);
    ASSERT_TRUE(station::writeMode(q, "short", 0644));
    EXPECT_EQ(slurp(q), "short");
    EXPECT_EQ(modeOf(q), 0644u);

    auto noDir = station::writeMode(file("absent") / "x.pem", "x", 0644);
    ASSERT_FALSE(noDir);
    EXPECT_EQ(noDir.error().errnoValue(), ENOENT);
}

TEST_F(CertDir, BundleCertificateAndRequestFiles) {
    auto none = station::caDigest(dir);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    ASSERT_TRUE(station::writeCABundle(dir, "abc"));
    EXPECT_EQ(slurp(file("ca.pem")), "abc");
    EXPECT_EQ(modeOf(file("ca.pem")), 0644u);
    auto digest = station::caDigest(dir);
    ASSERT_TRUE(digest);
    ASSERT_TRUE(digest->has_value());
    const std::array<uint8_t, 32> sha256abc = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                               0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                               0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    EXPECT_EQ(**digest, sha256abc);

    // A ca.pem that cannot be read (a directory) is an error, not "absent".
    fs::remove(file("ca.pem"));
    fs::create_directory(file("ca.pem"));
    EXPECT_FALSE(station::caDigest(dir));

    const std::string crlf = "-----BEGIN CERTIFICATE-----\r\nAA==\r\n-----END CERTIFICATE-----\r\n";
    ASSERT_TRUE(station::writeClientCert(dir, crlf));
    EXPECT_EQ(slurp(file("cert.pem")), crlf);
    EXPECT_EQ(modeOf(file("cert.pem")), 0644u);

    EXPECT_FALSE(station::readCSR(dir));
    put(file("csr.pem"), "request text");
    auto csr = station::readCSR(dir);
    ASSERT_TRUE(csr);
    EXPECT_EQ(*csr, "request text");
}

TEST(VerifyCABundle, SignatureBySigningCertificate) {
    auto signer = testpki::makeCA("Bundle Signer");
    auto ecSigner = testpki::makeCA("EC Signer", testpki::KeyKind::EC);
    const std::string bundle = testpki::makeCA("Root A", testpki::KeyKind::EC).certPem +
                               testpki::makeCA("Root B", testpki::KeyKind::EC).certPem;
    const Bytes sig = testpki::signSHA256(signer.keyPem, bundle);

    EXPECT_TRUE(station::verifyCABundle(bundle, sig, signer.certPem));
    // Text before the PEM block is skipped.
    EXPECT_TRUE(station::verifyCABundle(bundle, sig, "signer follows\n" + signer.certPem));

    Bytes flipped = sig;
    flipped[10] ^= 0x01;
    struct Case {
        const char* name;
        std::string bundle;
        Bytes sig;
        std::string signer;
        std::string want;  // exact text, or "*" for any error other than "signing certificate"
    };
    const Case cases[] = {
        {"flipped signature bit", bundle, flipped, signer.certPem, "rsa: verification error"},
        {"bundle changed", bundle + "\n", sig, signer.certPem, "rsa: verification error"},
        {"empty signature", bundle, {}, signer.certPem, "rsa: verification error"},
        {"other signer", bundle, sig, testpki::makeCA("Other").certPem, "rsa: verification error"},
        {"EC signing certificate", bundle, sig, ecSigner.certPem, "signing certificate"},
        {"no PEM block", bundle, sig, "no certificate here", "signing certificate"},
        {"unparsable block", bundle, sig, "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n", "*"},
    };
    for (const Case& c : cases) {
        auto r = station::verifyCABundle(c.bundle, c.sig, c.signer);
        ASSERT_FALSE(r) << c.name;
        if (c.want == "*") {
            EXPECT_NE(r.error().text(), "signing certificate") << c.name;
            EXPECT_EQ(r.error().text().rfind("x509", 0), 0u) << c.name << ": " << r.error().text();
        } else {
            EXPECT_EQ(r.error().text(), c.want) << c.name;
        }
    }
}

}  // namespace
