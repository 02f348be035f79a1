#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/: the file,
frame, message and datagram layouts the unit and session tests use, in each target's
input format. Certificates are made with the openssl command. Run it again after a
layout changes; the output is committed."""
import math
import os
import shutil
import struct
import subprocess
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def u16(v):
    return struct.pack(">H", v)


def u32(v):
    return struct.pack(">I", v)


def string(s):
    b = s.encode() if isinstance(s, str) else s
    return u16(len(b)) + b


def slist(items):
    return u16(len(items)) + b"".join(string(s) for s in items)


def frame(typ, body=b""):
    return u32(len(body) + 2) + u16(typ) + body


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# Message types.
HEARTBEAT, DOWNGRADE, CHALLENGE, LOGINOK, REFERROR = 1, 6, 10, 12, 13
CAREADY, STARTENC, CSRREQ, CERT, CAINFO, CABUNDLE = 14, 15, 16, 18, 19, 21
SERVERINFO, INFO101, INFO102, INFO103, TSTART, TSTOP = 100, 101, 102, 103, 104, 105
INFO109, INFO110, INFO112, INFO113, UDPREADY = 109, 110, 112, 113, 114
CATALOGUE = [1, 5, 6, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 100, 101, 102, 103, 104, 105, 106,
             109, 110, 111, 112, 113, 114]

STATIONS40 = ["Q%dABC" % i for i in range(40)]
SERVERINFO_BODY = u16(0) + u16(7) + slist(["Q0AAA", "Q0BBB-7"]) + slist(["OPUS"])
SERVERINFO_BIG = u16(0) + u16(7) + slist(STATIONS40) + slist(["PCM", "OPUS"])
SERVERINFO_NOOPUS = u16(0) + u16(7) + slist([]) + slist(["PCM"])
CHALLENGE_BODY = string(bytes(range(20)))
TALK_START = u32(91) + string("Q0ABC")
TALK_STOP = u32(91) + string("Q0ABC")


def config():
    files = {
        "valid": '{"host": "reflector.example", "port": 5300, "callsign": " q0xyz-7 ", "authKey": "k\\u00e9y",'
                 ' "talkGroup": 91, "protocol": "v3", "certificateDir": "certs", "enableLogging": true,'
                 ' "logFile": "/tmp/orva.log", "extra": [1, {"a": null}, -2.5e3]}',
        "empty-object": "{}",
        "null": "null",
        "missing-log": '{"host":"127.0.0.1","port":7000,"callsign":"Q0ABC","authKey":"SECRET","talkGroup":9990,'
                       '"protocol":"v2","certificateDir":"./orvalink","enableLogging":false,"other":1}',
        "blank-protocol": '{"host":"h","port":1,"callsign":"Q0ABC","authKey":"","talkGroup":1,"protocol":" ",'
                          '"certificateDir":"c","enableLogging":false,"logFile":"/l"}',
        "protocol-number": '{"host":"h","port":65535,"callsign":"Q0ABC","authKey":"","talkGroup":4294967295,'
                           '"protocol":3}',
        "logging-yes": '{"host":"h","port":5300,"callsign":"Q0ABC","authKey":"k","talkGroup":91,"protocol":"v2",'
                       '"enableLogging":"yes"}',
        "relative-log": '{"host":"\\u2003h\\u2003","port":5300,"callsign":"q0abc","authKey":"k","talkGroup":91,'
                        '"protocol":"v3","certificateDir":"  ","enableLogging":true,"logFile":"log.txt"}',
        "escapes": '{"host":"h\\"\\\\\\/\\b\\f\\n\\r\\t\\ud83d\\ude00","port":5.3e3,"callsign":"Q0ABC",'
                   '"talkGroup":-1,"protocol":"v2"}',
        "nested": '{"a":[[[{"b":[1,2,{"c":true}]}]]],"port":0}',
    }
    for name, text in files.items():
        write("config", name, text.encode())


def frames():
    # Byte 0 bit 0: the normal limit; byte 1: piece size - 1.
    streams = {
        "v2-login": (0, 0, frame(CHALLENGE, CHALLENGE_BODY) + frame(LOGINOK)),
        "server-info-40": (1, 6, frame(LOGINOK) + frame(SERVERINFO, SERVERINFO_BIG) + frame(HEARTBEAT)),
        "talkers": (1, 255, frame(TSTART, TALK_START) + frame(TSTOP, TALK_STOP) + frame(INFO109, u32(5))),
        "too-long-pre-login": (0, 3, u32(65) + u16(SERVERINFO) + bytes(63)),
        "cut-body": (1, 1, frame(REFERROR, string("bye"))[:-2]),
        "length-one": (1, 0, u32(1) + b"\x00"),
    }
    for name, (limit, piece, data) in streams.items():
        write("frames", name, bytes([limit, piece]) + data)


def messages():
    def enc(seq):
        out = b""
        for typ, body in seq:
            if typ in CATALOGUE:
                out += bytes([CATALOGUE.index(typ)])
            else:
                out += b"\xff" + u16(typ)
            out += u16(len(body)) + body
        return out

    caInfo = u16(0) + string(bytes(32))
    cert = string("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n")
    seqs = {
        "v2-session": (0, [(CHALLENGE, CHALLENGE_BODY), (LOGINOK, b""), (INFO101, slist(["a", "b"])),
                           (INFO102, string("x")), (INFO110, string("a") + string("b") + string("c")),
                           (INFO112, u16(1) + bytes(3)), (INFO113, u16(2) + bytes(4)), (TSTART, TALK_START),
                           (TSTOP, TALK_STOP), (HEARTBEAT, b""), (SERVERINFO, SERVERINFO_BODY)]),
        "v2-before-login": (0, [(SERVERINFO, SERVERINFO_BODY)]),
        "v2-no-opus": (0, [(LOGINOK, b""), (SERVERINFO, SERVERINFO_NOOPUS)]),
        "v2-fallback": (2, [(REFERROR, string("Unsupported protocol version 2.0. Must be at least 3.0."))]),
        "v3-fallback": (3, [(REFERROR, string("Unsupported protocol version 3.0. May be at most 2.0."))]),
        "downgrade": (3, [(DOWNGRADE, u16(2) + u16(0))]),
        "v3-session": (5, [(CAINFO, caInfo), (CABUNDLE, string("b") + string(bytes(4)) + string("c")),
                           (LOGINOK, b""), (CERT, cert), (SERVERINFO, SERVERINFO_BIG), (UDPREADY, b"")]),
        "v3-server-info": (5, [(LOGINOK, b""), (SERVERINFO, SERVERINFO_BODY), (TSTART, u32(91) + string("Q0FUZ"))]),
        "v3-in-clear": (1, [(LOGINOK, b""), (SERVERINFO, SERVERINFO_BODY)]),
    }
    # Byte 0 bit 0: protocol v3; bit 1: a configured protocol; bit 2: read through TLS.
    for name, (head, seq) in seqs.items():
        write("messages", name, bytes([head]) + enc(seq))


def opus_packets():
    # Well-formed 20 ms packets: SILK narrow band (config 1), SILK wide band (9), CELT
    # (19), hybrid (13), two 10 ms frames (code 1 of config 0), and a 40 ms one.
    return {
        "silk-nb": bytes([0x08]) + bytes([0x9c, 0x2f, 0x11, 0x80, 0x41, 0x07, 0x55, 0xaa]),
        "silk-wb": bytes([0x48]) + bytes(range(1, 24)),
        "celt": bytes([0x98]) + bytes(range(40, 80)),
        "hybrid": bytes([0x68]) + bytes(range(90, 130)),
        "two-10ms": bytes([0x01]) + bytes(range(7, 27)),
        "40ms": bytes([0x18]) + bytes(range(3, 19)),
    }


def opus():
    pk = opus_packets()
    write("opus", "silk-run", b"\x00" + b"".join(bytes([len(p)]) + p for p in [pk["silk-nb"]] * 3))
    write("opus", "mixed", b"\x00" + b"".join(bytes([len(p)]) + p for p in pk.values()))
    write("opus", "long-length", b"\x00\xff" + u16(len(pk["celt"])) + pk["celt"])
    sine = b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / 16000))) for i in range(320))
    write("opus", "encode-sine", b"\x01" + sine + bytes([len(pk["silk-nb"])]) + pk["silk-nb"])


def datagram():
    voice = u16(len(opus_packets()["silk-nb"])) + opus_packets()["silk-nb"]

    def raw(d):
        return b"\x00" + u16(len(d)) + d

    def sealed(counter, plain):
        return b"\x01" + u32(counter) + u16(len(plain)) + plain

    plain = lambda typ, cid, seq, payload=b"": u16(typ) + u16(cid) + u16(seq) + payload
    cid = 0x0102
    write("datagram", "plain-voice", b"\x00" + raw(plain(101, cid, 0, voice)) + raw(plain(101, cid, 1, voice)) +
          raw(plain(101, cid, 0, voice)) + raw(plain(101, 9, 2, voice)) + raw(plain(101, cid, 0x8001, voice)))
    write("datagram", "plain-short", b"\x00" + raw(b"\x00\x65\x01\x02\x00") + raw(plain(1, cid, 0)))
    write("datagram", "sealed-registration", b"\x03" + sealed(0, u16(1)) + sealed(1, u16(101) + voice))
    write("datagram", "sealed-voice", b"\x01" + sealed(5, u16(101) + voice) + b"\x02" + b"\x03" + u16(77) +
          sealed(4, u16(101) + voice) + sealed(6, u16(101) + voice))
    write("datagram", "sealed-last-counter", b"\x01" + sealed(0xFFFFFFFF, u16(101) + voice) + sealed(0, u16(1)))
    write("datagram", "sealed-forged", b"\x01" + raw(u32(9) + bytes(8) + u16(101) + voice))


def cert():
    tmp = tempfile.mkdtemp()

    def run(*args):
        subprocess.run(["openssl", *args], cwd=tmp, check=True, capture_output=True)

    def read(name):
        with open(os.path.join(tmp, name), "rb") as f:
            return f.read()

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
        "-subj", "/CN=Seed Root", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
        "keyUsage=critical,keyCertSign,cRLSign")
    run("genrsa", "-out", "key.pem", "2048")
    run("genrsa", "-traditional", "-out", "rsa1.pem", "2048")
    run("req", "-new", "-key", "key.pem", "-subj", "/CN=Q0FUZ", "-out", "csr.pem")
    with open(os.path.join(tmp, "client.ext"), "w") as f:
        f.write("extendedKeyUsage=clientAuth\n")
    run("x509", "-req", "-in", "csr.pem", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "30",
        "-extfile", "client.ext", "-out", "cert.pem")
    with open(os.path.join(tmp, "server.ext"), "w") as f:
        f.write("extendedKeyUsage=serverAuth\nsubjectAltName=DNS:reflector.example,IP:127.0.0.1\n")
    run("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-subj", "/CN=reflector",
        "-out", "srv.csr")
    run("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "30",
        "-extfile", "server.ext", "-out", "server.pem")
    run("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "ec.pem")
    ca, key, cert_, server, rsa1, ec = (read(n) for n in
                                        ["ca.pem", "key.pem", "cert.pem", "server.pem", "rsa1.pem", "ec.pem"])
    shutil.rmtree(tmp)

    def pieces(flags, a, b, c=b"Q0FUZ"):
        return bytes([flags]) + u16(len(a)) + a + u16(len(b)) + b + c

    write("cert", "pair", pieces(0, cert_, key))
    write("cert", "pair-pkcs1-other-key", pieces(0, cert_, rsa1))
    write("cert", "ca-and-server", pieces(0, ca + server, server, b"reflector.example"))
    write("cert", "signed-bundle", pieces(1, ca, b"", b"\x07"))
    write("cert", "ec-key", pieces(4, ca, ec, b"127.0.0.1"))
    write("cert", "fixed-pair", pieces(6, b"", b""))


if __name__ == "__main__":
    shutil.rmtree(ROOT, ignore_errors=True)
    config()
    frames()
    messages()
    opus()
    datagram()
    cert()
