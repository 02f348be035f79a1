// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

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
#include "station/tls.hpp"

namespace station {

using errors::Error;
using errors::Result;
using errors::Status;

Session::Next Session::onV3(std::stop_token ctx, uint16_t type, const Bytes& body) {
    // The login proper happens inside TLS only: in clear, a peer (or anyone on the path)
    // would get the challenge answer, the voice key of kMsgIdentity, or plant cert.pem.
    switch (type) {
        case kMsgChallenge:
        case kMsgLoginOK:
        case kMsgServerInfo:
        case kMsgCSRRequest:
        case kMsgCertificate:
            if (!frameInTLS_) return retry("Protocol error", std::nullopt);
            break;
        default:
            break;
    }
    switch (type) {
        case kMsgChallenge:
            return answerChallenge(body);
        case kMsgLoginOK: {
            authenticated_ = true;
            step_ = LoginStep::LoggedIn;
            const std::string& dir = cfg_.certificateDir;
            auto newer = csrNewerThanCert(dir);
            if (!newer) return stopped("Cannot create " + dir, newer.error());
            if (*newer) return sendCSR();
            return std::nullopt;
        }
        case kMsgStartEncryption:
            if (step_ != LoginStep::AwaitStartEncryption) {
                // Not asked for now: the reader, paused after it, goes on in clear.
                if (!frameInTLS_) framed_.continueAfterPause(nullptr);
                return std::nullopt;
            }
            return onStartEncryption(ctx);
        case kMsgCSRRequest:
            return sendCSR();
        case kMsgCertificate:
            return saveCert(body);
        case kMsgCAInfo:
            if (step_ != LoginStep::AwaitCAInfo) return std::nullopt;
            return onCAInfo(body);
        case kMsgCABundle:
            if (step_ != LoginStep::AwaitCABundle) return std::nullopt;
            return onCABundle(body);
        case kMsgServerInfo:
            return finishV3Server(body);
        case kMsgUDPReady:
            if (step_ != LoginStep::AwaitUDPReady) return std::nullopt;
            return finishV3UDP();
        default: {
            Next end;
            onShared(type, body, end);
            return end;
        }
    }
}

Session::Next Session::onCAInfo(const Bytes& body) {
    std::span<const uint8_t> in(body);
    auto u = parseU16(in);
    if (!u) return retry("Protocol error", u.error());
    auto digest = parseBlob(in);
    if (!digest) return retry("Protocol error", digest.error());
    if (digest->size() != 32 || !in.empty()) return retry("Protocol error", errUnexpectedEOF());
    const std::string& dir = cfg_.certificateDir;
    if (auto s = ensureCertDir(dir); !s) return stopped("Cannot create " + dir, s.error());
    auto stored = caDigest(dir);
    if (!stored) return stopped("Cannot create " + dir, stored.error());
    if (*stored) {
        if (!std::equal((*stored)->begin(), (*stored)->end(), digest->begin(), digest->end())) {
            host_.log("CA digest differs");
        }
        if (auto e = write(kMsgCAReady, {})) return e;
        step_ = LoginStep::AwaitStartEncryption;
        return std::nullopt;
    }
    if (auto e = write(kMsgCABundleRequest, {})) return e;
    step_ = LoginStep::AwaitCABundle;
    return std::nullopt;
}

Session::Next Session::onCABundle(const Bytes& body) {
    std::span<const uint8_t> in(body);
    auto bundle = parseString(in);
    if (!bundle) return retry("CA signature rejected", bundle.error());
    auto sig = parseBlob(in);
    if (!sig) return retry("CA signature rejected", sig.error());
    auto signer = parseString(in);
    if (!signer) return retry("CA signature rejected", signer.error());
    if (!in.empty()) return retry("CA signature rejected", std::nullopt);
    if (auto s = verifyCABundle(*bundle, *sig, *signer); !s) return retry("CA signature rejected", s.error());
    const std::string& dir = cfg_.certificateDir;
    if (auto s = writeCABundle(dir, *bundle); !s) return stopped("Cannot create " + dir, s.error());
    if (auto e = write(kMsgCAReady, {})) return e;
    step_ = LoginStep::AwaitStartEncryption;
    return std::nullopt;
}

Session::Next Session::onStartEncryption(std::stop_token ctx) {
    const std::string& dir = cfg_.certificateDir;
    auto id = prepareIdentity(dir, cfg_.callsign);
    if (!id.fatal.ok()) return stopped(id.fatal.text, id.fatal.err);
    auto caPath = certPath(dir, kCAFile);
    auto ca = readFile(caPath.string());
    if (!ca) return stopped("Cannot create " + caPath.string(), ca.error());
    auto settings = tlsConfig(cfg_.host, *ca, id.have(), id.have() ? &*id.identity : nullptr);
    if (!settings) return retry("TLS handshake failed", settings.error());
    auto s = startTLS(ctx, framed_, *settings, std::min(tcpDeadline_, udpDeadline_), clock_);
    if (!s) {
        if (s.error().Is(errHostMismatch()))
            return retry("Reflector certificate does not match the host", std::nullopt);
        if (ctx.stop_requested()) return SessionEnd{SessionOutcome::Canceled, {}};
        return retry("TLS handshake failed", s.error());
    }
    step_ = LoginStep::Secured;
    return std::nullopt;
}

Session::Next Session::sendCSR() {
    const std::string& dir = cfg_.certificateDir;
    auto csr = readCSR(dir);
    if (!csr) return stopped("Cannot create " + certPath(dir, kCSRFile).string(), csr.error());
    Bytes payload;
    appendString(payload, *csr);
    return write(kMsgCSR, payload);
}

// Ends the session with Reconnect after storing the certificate, because the client certificate is
// loaded in onStartEncryption, before the handshake; the running TLS connection cannot take it up.
Session::Next Session::saveCert(const Bytes& body) {
    std::span<const uint8_t> in(body);
    auto pem = parseString(in);
    if (!pem) return retry("Protocol error", pem.error());
    // Checked before writing, so an empty answer does not replace a stored certificate.
    if (pem->empty()) return retry("Protocol error", std::nullopt);
    const std::string& dir = cfg_.certificateDir;
    if (auto s = writeClientCert(dir, *pem); !s) {
        return stopped("Cannot create " + certPath(dir, kCertFile).string(), s.error());
    }
    return SessionEnd{SessionOutcome::Reconnect, {}};
}

Session::Next Session::finishV3Server(const Bytes& body) {
    if (serverInfo_) return std::nullopt;
    Next end;
    auto acc = acceptServer(body, end);
    if (!acc) return end;
    serverInfo_ = true;
    // The reflector seals with client ID 0 in the IV: under the same key the station's
    // IVs would repeat the reflector's.
    if (acc->clientID == 0) return retry("Protocol error", std::nullopt);
    Bytes prefix(6), key(16);
    if (RAND_bytes(prefix.data(), 6) != 1 || RAND_bytes(key.data(), 16) != 1) {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        return lost(Error::Wrap("udp key", Error(buf)));
    }
    auto payload = identityV3(prefix, key);
    if (!payload) return lost(payload.error());
    if (auto e = write(kMsgIdentity, *payload)) return e;
    ivPrefix_ = std::move(prefix);
    udpKey_ = std::move(key);
    pending_ = std::move(*acc);
    step_ = LoginStep::AwaitUDPReady;
    return std::nullopt;
}

}  // namespace station
