#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

"""Sound measurements for the end-to-end test and its benchmark (standard library only).

  audiocheck.py match REC SRC [--decoy WAV] [--min-peak R] [--min-share F] [--min-rms DBFS]
      Finds the sentence SRC in the recording REC: a coarse alignment of the whole
      sentence on 10 ms loudness envelopes, then each voiced 250 ms piece of SRC is
      matched on the waveform near that alignment (normalised cross-correlation), so a
      delay that shifts during the over (a playback underrun) does not spoil the match.
      Passes when the recording has signal and at least min-share of the voiced pieces
      reach min-peak. With --decoy (another sentence in the same voice) the same
      measure is taken for the decoy, which must score clearly lower.
  audiocheck.py lag STEREO [--max-lag S] [--min-peak R]
      Delay of channel 2 behind channel 1 of one two-channel recording, for each voiced
      250 ms piece of channel 1: both channels come from the same graph cycle of the
      sound server, so the lag is the path's own latency.
  audiocheck.py level WAV
      RMS level in dBFS.

All files are 16-bit PCM WAV. Results are printed as one JSON object.
"""

import argparse
import array
import itertools
import json
import math
import operator
import sys
import wave

HOP_MS = 10
PIECE_MS = 250
SLACK_MS = 150  # how far a piece may sit from the sentence's alignment


def read_wav(path):
    """(rate, [one sample array per channel])."""
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            raise SystemExit(f"{path}: not 16-bit PCM")
        rate, channels = w.getframerate(), w.getnchannels()
        data = array.array("h")
        data.frombytes(w.readframes(w.getnframes()))
    if sys.byteorder == "big":
        data.byteswap()
    return rate, [data[c::channels] for c in range(channels)]


def read_mono(path, rate=None):
    r, chans = read_wav(path)
    x = chans[0]
    if rate is None or rate == r:
        return r, x
    # Linear interpolation, for a source made at another rate.
    step = r / rate
    out = array.array("h")
    for i in range(int((len(x) - 1) / step)):
        p = i * step
        k = int(p)
        f = p - k
        out.append(int(round(x[k] * (1 - f) + x[k + 1] * f)))
    return rate, out


def rms_dbfs(x):
    ms = sum(map(operator.mul, x, x)) / len(x) if len(x) else 0
    return round(10 * math.log10(ms / 32768.0**2), 1) if ms > 0 else -200.0


def envelope(x, hop):
    """RMS of each hop-sample frame."""
    return [math.sqrt(sum(map(operator.mul, x[i:i + hop], x[i:i + hop])) / hop)
            for i in range(0, len(x) - hop + 1, hop)]


def centred(values):
    m = sum(values) / len(values) if values else 0.0
    return [v - m for v in values]


def decimate(x, factor):
    """Block averages of factor samples (a crude low-pass, enough to place a peak)."""
    return [sum(x[i:i + factor]) / factor for i in range(0, len(x) - factor + 1, factor)]


class Correlator:
    """Normalised cross-correlation of a against b shifted by lag (b[lag + n] ~ a[n]) over
    their overlap; prefix sums of the squares make each lag cost one dot product."""

    def __init__(self, a, b):
        self.a, self.b = a, b
        self.a2 = [0, *itertools.accumulate(v * v for v in a)]
        self.b2 = [0, *itertools.accumulate(v * v for v in b)]

    def overlap(self, lag):
        """(start in a, start in b, length) of the overlap at lag."""
        a0, b0 = (0, lag) if lag >= 0 else (-lag, 0)
        return a0, b0, max(0, min(len(self.a) - a0, len(self.b) - b0))

    def at(self, lag):
        a0, b0, n = self.overlap(lag)
        if n == 0:
            return 0.0
        num = sum(map(operator.mul, self.a[a0:a0 + n], self.b[b0:b0 + n]))
        den = math.sqrt((self.a2[a0 + n] - self.a2[a0]) * (self.b2[b0 + n] - self.b2[b0]))
        return num / den if den > 0 else 0.0

    def best(self, lags, min_overlap=0):
        """(peak, lag) over the given lags; (-2, None) when none qualifies."""
        peak, where = -2.0, None
        for lag in lags:
            if self.overlap(lag)[2] < min_overlap:
                continue
            c = self.at(lag)
            if c > peak:
                peak, where = c, lag
        return peak, where


def waveform_lag(a, b, lo, hi, factor=4):
    """Best waveform lag of a in b within [lo, hi]: on signals decimated by factor first,
    then sample-exact around that. (peak, lag)."""
    coarse = Correlator(decimate(a, factor), decimate(b, factor))
    _, m = coarse.best(range(lo // factor, hi // factor + 1))
    if m is None:
        return -2.0, None
    return Correlator(a, b).best(range(max(lo, m * factor - 2 * factor), min(hi, m * factor + 2 * factor) + 1))


def align(src, rec, rate):
    """Lag (in samples) of the whole of src in rec from the loudness envelopes, with the
    envelope correlation; only lags that keep most of src inside rec count."""
    hop = rate * HOP_MS // 1000
    env = Correlator(centred(envelope(src, hop)), centred(envelope(rec, hop)))
    need = max(1, int(0.8 * len(env.a)))
    peak, k = env.best(range(-len(env.a) + need, len(env.b) - need + 1), need)
    return peak, (k or 0) * hop


def match(src, rec, rate):
    """Scores src against rec: the envelope peak, the alignment, and the waveform peak of
    every voiced piece of src searched within SLACK_MS of that alignment."""
    env_peak, lag = align(src, rec, rate)
    piece = rate * PIECE_MS // 1000
    slack = rate * SLACK_MS // 1000
    loud = max(envelope(src, rate * HOP_MS // 1000) or [0])
    pieces = []
    for start in range(0, len(src) - piece + 1, piece):
        seg = src[start:start + piece]
        if max(envelope(seg, rate * HOP_MS // 1000)) < loud / 4:
            continue  # a pause: nothing to match
        lo = max(0, start + lag - slack)
        win = rec[lo:start + lag + piece + slack]
        peak, at = waveform_lag(seg, win, 0, max(0, len(win) - piece))
        pieces.append((round(peak, 3), None if at is None else round((lo + at - start) * 1000 / rate, 1)))
    return env_peak, lag, pieces


def score(sentence, rec, rate, min_peak):
    """match() summed up: the median piece peak and the share of pieces at min_peak."""
    env_peak, lag, pieces = match(sentence, rec, rate)
    peaks = sorted(p for p, _ in pieces)
    return {"envelopePeak": round(env_peak, 3), "lagMs": round(lag * 1000 / rate, 1),
            "pieces": len(peaks), "medianPeak": peaks[len(peaks) // 2] if peaks else 0.0,
            "share": round(sum(p >= min_peak for p in peaks) / len(peaks), 2) if peaks else 0.0,
            "pieceLagsMs": [at for _, at in pieces]}


def heard(rec, src, decoy, min_peak, min_share, min_rms):
    """Whether the recording holds the sentence src (and not the decoy): (result, failures)."""
    rate, x = read_mono(rec)
    result = {"recordingRmsDbfs": rms_dbfs(x)}
    failures = []
    if result["recordingRmsDbfs"] < min_rms:
        failures.append(f"the recording is silent ({result['recordingRmsDbfs']} dBFS < {min_rms})")
    s = score(read_mono(src, rate)[1], x, rate, min_peak)
    result.update(s)
    if s["share"] < min_share:
        failures.append(f"only {s['share']:.0%} of {s['pieces']} pieces reach {min_peak} (median {s['medianPeak']})")
    if decoy:
        d = score(read_mono(decoy, rate)[1], x, rate, min_peak)
        result["decoy"] = {k: d[k] for k in ("envelopePeak", "medianPeak", "share")}
        if d["share"] >= min_share or d["medianPeak"] >= s["medianPeak"]:
            failures.append("another sentence matches the recording as well as the one spoken")
    return result, failures


def cmd_match(args):
    result, failures = heard(args.rec, args.src, args.decoy, args.min_peak, args.min_share, args.min_rms)
    result["ok"] = not failures
    print(json.dumps(result))
    for f in failures:
        print("audiocheck: " + f, file=sys.stderr)
    return 0 if not failures else 1


def lags(mic, out, rate, max_lag_s, min_peak):
    """Waveform lag of each voiced piece of mic in out, searched from 0 to max_lag_s
    after the piece; pieces whose best peak stays below min_peak (a delay that shifted
    inside the piece) are left out. [(lag in ms, peak)]."""
    hop = rate * HOP_MS // 1000
    piece = rate * PIECE_MS // 1000
    loud = max(envelope(mic, hop) or [0])
    found = []
    for start in range(0, len(mic) - piece + 1, piece):
        seg = mic[start:start + piece]
        if max(envelope(seg, hop)) < loud / 4:
            continue
        win = out[start:start + piece + int(max_lag_s * rate)]
        peak, at = waveform_lag(seg, win, 0, max(0, len(win) - piece))
        if at is not None and peak >= min_peak:
            found.append((round(at * 1000 / rate, 1), round(peak, 3)))
    return found


def cmd_lag(args):
    rate, chans = read_wav(args.stereo)
    if len(chans) < 2:
        raise SystemExit(f"{args.stereo}: needs two channels")
    mic, out = chans[0], chans[1]
    hop = rate * HOP_MS // 1000
    voiced = sum(max(envelope(mic[i:i + rate * PIECE_MS // 1000], hop)) >= max(envelope(mic, hop)) / 4
                 for i in range(0, len(mic) - rate * PIECE_MS // 1000 + 1, rate * PIECE_MS // 1000))
    found = lags(mic, out, rate, args.max_lag, args.min_peak)
    ordered = sorted(v for v, _ in found)
    print(json.dumps({"pieces": voiced, "matched": len(found),
                      "lagsMs": [v for v, _ in found], "peaks": [p for _, p in found],
                      "medianMs": ordered[len(ordered) // 2] if found else None,
                      "minMs": ordered[0] if found else None,
                      "maxMs": ordered[-1] if found else None,
                      "rmsDbfs": [rms_dbfs(mic), rms_dbfs(out)]}))
    return 0 if found else 1


def cmd_level(args):
    _, x = read_mono(args.wav)
    print(json.dumps({"rmsDbfs": rms_dbfs(x), "seconds": round(len(x) / read_wav(args.wav)[0], 2)}))
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("match")
    m.add_argument("rec")
    m.add_argument("src")
    m.add_argument("--decoy")
    m.add_argument("--min-peak", type=float, default=0.6)
    m.add_argument("--min-share", type=float, default=0.75)
    m.add_argument("--min-rms", type=float, default=-45.0)
    m.set_defaults(run=cmd_match)
    lag = sub.add_parser("lag")
    lag.add_argument("stereo")
    lag.add_argument("--max-lag", type=float, default=0.5, help="seconds")
    lag.add_argument("--min-peak", type=float, default=0.7)
    lag.set_defaults(run=cmd_lag)
    lv = sub.add_parser("level")
    lv.add_argument("wav")
    lv.set_defaults(run=cmd_level)
    args = p.parse_args()
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
