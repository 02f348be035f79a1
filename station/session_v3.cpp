// The v3 login: CA bundle, TLS hand-over with the reflector-issued client certificate,
// enrolment, and the datagram key sent inside TLS.
#include <openssl/rand.h>
#include <openssl/err.h>

#include <filesystem>

#include "internal/net/net.hpp"
#include "station/cert.hpp"
#include "station/config.hpp"
#include "station/session.hpp"
#include "station/software.hpp"
#include "station/station.hpp"
#include "station/tls.hpp"

namespace station {

using errors::Error;
using errors::Result;
using errors::Status;

namespace {
std::unexpected<Error> fail(const Error& e) { return std::unexpected(e); }
}  // namespace

Status Station::onV3(std::stop_token ctx, Framed& f, uint16_t typ, const Bytes& body, SessionLink& link) {
    // The login proper happens inside TLS only: in clear, a peer (or anyone on the path)
    // would get the challenge answer, the voice key of msgIdentity, or plant cert.pem.
    switch (typ) {
    case msgChallenge:
    case msgLoginOK:
    case msgServerInfo:
    case msgCSRRequest:
    case msgCertificate:
        if (!link.frameInTLS) return fail(retry("Protocol error", std::nullopt));
        break;
    default:
        break;
    }
    switch (typ) {
    case msgChallenge:
        return answerChallenge(f, body, link);
    case msgLoginOK: {
        link.authenticated = true;
        link.step = LoginStep::LoggedIn;
        std::string dir;
        {
            std::lock_guard l(mu);
            dir = cfg.certificateDir;
        }
        auto newer = csrNewerThanCert(dir);
        if (!newer) {
            endFatalCause("Cannot create " + dir, newer.error(), true);
            return fail(errSessionStopped());
        }
        if (*newer) return sendCSR(f, link);
        return {};
    }
    case msgStartEncryption:
        if (link.step != LoginStep::AwaitStartEncryption) return {};
        return onStartEncryption(ctx, f, link);
    case msgCSRRequest:
        return sendCSR(f, link);
    case msgCertificate:
        return saveCert(body);
    case msgCAInfo:
        if (link.step != LoginStep::AwaitCAInfo) return {};
        return onCAInfo(f, body, link);
    case msgCABundle:
        if (link.step != LoginStep::AwaitCABundle) return {};
        return onCABundle(f, body, link);
    case msgServerInfo:
        return finishV3Server(f, body, link);
    case msgUDPReady:
        if (link.step != LoginStep::AwaitUDPReady) return {};
        return finishV3UDP(f, link);
    default:
        return onShared(typ, body).value_or(Status{});
    }
}

Status Station::onCAInfo(Framed& f, const Bytes& body, SessionLink& link) {
    std::span<const uint8_t> in(body);
    auto u = parseU16(in);
    if (!u) return fail(retry("Protocol error", u.error()));
    auto digest = parseBlob(in);
    if (!digest) return fail(retry("Protocol error", digest.error()));
    if (digest->size() != 32 || !in.empty()) return fail(retry("Protocol error", errUnexpectedEOF()));
    std::string dir;
    {
        std::lock_guard l(mu);
        dir = cfg.certificateDir;
    }
    if (auto s = ensureCertDir(dir); !s) {
        endFatalCause("Cannot create " + dir, s.error(), true);
        return fail(errSessionStopped());
    }
    auto stored = caDigest(dir);
    if (!stored) {
        endFatalCause("Cannot create " + dir, stored.error(), true);
        return fail(errSessionStopped());
    }
    if (*stored) {
        if (!std::equal((*stored)->begin(), (*stored)->end(), digest->begin(), digest->end())) {
            std::lock_guard l(mu);
            writeLog(clock_->Now(), "CA digest differs");
        }
        if (auto s = writeFrame(f, msgCAReady, {}); !s) return s;
        link.lastSent = clock_->Now();
        link.step = LoginStep::AwaitStartEncryption;
        return {};
    }
    if (auto s = writeFrame(f, msgCABundleRequest, {}); !s) return s;
    link.lastSent = clock_->Now();
    link.step = LoginStep::AwaitCABundle;
    return {};
}

Status Station::onCABundle(Framed& f, const Bytes& body, SessionLink& link) {
    std::span<const uint8_t> in(body);
    auto bundle = parseString(in);
    if (!bundle) return fail(retry("CA signature rejected", bundle.error()));
    auto sig = parseBlob(in);
    if (!sig) return fail(retry("CA signature rejected", sig.error()));
    auto signer = parseString(in);
    if (!signer) return fail(retry("CA signature rejected", signer.error()));
    if (!in.empty()) return fail(retry("CA signature rejected", std::nullopt));
    if (auto s = verifyCABundle(*bundle, *sig, *signer); !s) return fail(retry("CA signature rejected", s.error()));
    std::string dir;
    {
        std::lock_guard l(mu);
        dir = cfg.certificateDir;
    }
    if (auto s = writeCABundle(dir, *bundle); !s) {
        endFatalCause("Cannot create " + dir, s.error(), true);
        return fail(errSessionStopped());
    }
    if (auto s = writeFrame(f, msgCAReady, {}); !s) return s;
    link.lastSent = clock_->Now();
    link.step = LoginStep::AwaitStartEncryption;
    return {};
}

Status Station::onStartEncryption(std::stop_token ctx, Framed& f, SessionLink& link) {
    std::string dir, callsign, host;
    {
        std::lock_guard l(mu);
        dir = cfg.certificateDir;
        callsign = cfg.callsign;
        host = cfg.host;
    }
    auto id = prepareIdentity(dir, callsign);
    if (!id.fatal.ok()) {
        endFatalCause(id.fatal.text, id.fatal.err, true);
        return fail(errSessionStopped());
    }
    auto caPath = certPath(dir, CAFile);
    auto ca = readFile(caPath.string());
    if (!ca) {
        endFatalCause("Cannot create " + caPath.string(), ca.error(), true);
        return fail(errSessionStopped());
    }
    auto settings = tlsConfig(host, *ca, id.have(), id.have() ? &*id.identity : nullptr);
    if (!settings) return fail(retry("TLS handshake failed", settings.error()));
    auto s = startTLS(ctx, f, *settings, link.deadline, *clock_);
    if (!s) {
        if (s.error().Is(errHostMismatch())) return fail(retry("Reflector certificate does not match the host", std::nullopt));
        if (ctx.stop_requested()) return fail(errContextCanceled());
        return fail(retry("TLS handshake failed", s.error()));
    }
    link.step = LoginStep::Secured;
    return {};
}

Status Station::sendCSR(Framed& f, SessionLink& link) {
    std::string dir;
    {
        std::lock_guard l(mu);
        dir = cfg.certificateDir;
    }
    auto csr = readCSR(dir);
    if (!csr) {
        endFatalCause("Cannot create " + certPath(dir, CSRFile).string(), csr.error(), true);
        return fail(errSessionStopped());
    }
    Bytes payload;
    appendString(payload, *csr);
    if (auto s = writeFrame(f, msgCSR, payload); !s) return s;
    link.lastSent = clock_->Now();
    return {};
}

Status Station::saveCert(const Bytes& body) {
    std::span<const uint8_t> in(body);
    auto pem = parseString(in);
    if (!pem) return fail(retry("Protocol error", pem.error()));
    if (pem->empty()) return fail(retry("Protocol error", std::nullopt));
    std::string dir;
    {
        std::lock_guard l(mu);
        dir = cfg.certificateDir;
    }
    if (auto s = writeClientCert(dir, *pem); !s) {
        endFatalCause("Cannot create " + certPath(dir, CertFile).string(), s.error(), true);
        return fail(errSessionStopped());
    }
    return fail(errReconnect());
}

Status Station::finishV3Server(Framed& f, const Bytes& body, SessionLink& link) {
    if (link.serverInfo) return {};
    auto acc = acceptServer(body);
    if (!acc) return fail(acc.error());
    link.serverInfo = true;
    if (acc->clientID == 0) {
        // The reflector seals with client ID 0 in the IV: under the same key the
        // station's IVs would repeat the reflector's.
        acc->enc.Close();
        acc->dec.Close();
        return fail(retry("Protocol error", std::nullopt));
    }
    Bytes prefix(6), key(16);
    if (RAND_bytes(prefix.data(), 6) != 1 || RAND_bytes(key.data(), 16) != 1) {
        acc->enc.Close();
        acc->dec.Close();
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        return fail(Error::Wrap("udp key", Error(buf)));
    }
    auto payload = identityV3(prefix, key);
    if (!payload) {
        acc->enc.Close();
        acc->dec.Close();
        return fail(payload.error());
    }
    if (auto s = writeFrame(f, msgIdentity, *payload); !s) {
        acc->enc.Close();
        acc->dec.Close();
        return s;
    }
    link.lastSent = clock_->Now();
    {
        std::lock_guard l(mu);
        clientID = acc->clientID;
        enc = std::move(acc->enc);
        dec = std::move(acc->dec);
        ivPrefix = prefix;
        udpKey = key;
        secure = true;
    }
    link.step = LoginStep::AwaitUDPReady;
    return {};
}

}  // namespace station
