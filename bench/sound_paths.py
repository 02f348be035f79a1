#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

"""Compares the ways the station could reach the sound server, side by side on the
private PipeWire server of tools/soundserver.sh (with pipewire-pulse for the
PulseAudio API): the device probe of audio/ built with each implementation of
audio::Start (bench/sound/ and audio/device.cpp), all asking for 16 kHz mono with
20 ms periods.

  bench/sound_paths.py [--build DIR] [--seconds S] [--rounds N] [--clicks C]

For each path and round: a probe runs the two streams; the CPU of the probe and of the
sound server's processes (pipewire, wireplumber, pw-loopback, pipewire-pulse) is
taken as process CPU time (utime + stime from /proc) over S seconds after one second
of settling, with a tone playing into the microphone; lost samples are the captured
count against 16000 a second over the probe's run; then the round trip of audio_latency
(playback, speaker looped into the microphone, capture) over C clicks. Prints the
median and the range over the rounds; the machine is shared, so the range matters.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
HZ = os.sysconf("SC_CLK_TCK")
SERVER = ("pipewire", "wireplumber", "pw-loopback", "pipewire-pulse")

# name, probe, round-trip tool, extra environment
PATHS = [
    ("PortAudio -> ALSA plugin", "bench/audio_probe_portaudio", "bench/audio_latency_portaudio", {}),
    ("PulseAudio API (pipewire-pulse)", "bench/audio_probe_pulse", "bench/audio_latency_pulse", {}),
    ("SDL2 -> PipeWire", "bench/audio_probe_sdl", "bench/audio_latency_sdl", {"SDL_AUDIODRIVER": "pipewire"}),
    ("SDL2 -> PulseAudio API", "bench/audio_probe_sdl", "bench/audio_latency_sdl", {"SDL_AUDIODRIVER": "pulseaudio"}),
    ("PipeWire API (the station's)", "audio/audio_probe", "audio/audio_latency", {}),
]


def ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return None


def server_pids(run):
    pids = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            comm = open(f"/proc/{pid}/comm").read().strip()
            env = open(f"/proc/{pid}/environ", "rb").read()
        except OSError:
            continue
        if comm in SERVER and run.encode() in env:
            pids.append(int(pid))
    return pids


def start_server(d):
    out = subprocess.run([os.path.join(SRC, "tools", "soundserver.sh"), "start", d, "pulse", f"owner={os.getpid()}"],
                         capture_output=True, text=True, check=True).stdout
    env = dict(os.environ)
    for line in out.splitlines():
        m = re.fullmatch(r"export (\w+)=(.*)", line.strip())
        if m:
            env[m[1]] = m[2]
    return env


def one_round(probe, extra, seconds, tone, d):
    env = start_server(d)
    env.update(extra)
    try:
        server = server_pids(env["XDG_RUNTIME_DIR"])
        feed = subprocess.Popen(["pw-play", "--target", "micfeed", tone], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run_ms = int((seconds + 2) * 1000)
        t0 = time.monotonic()
        p = subprocess.Popen([probe, str(run_ms)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1)
        before = [ticks(p.pid)] + [ticks(s) for s in server]
        w0 = time.monotonic()
        time.sleep(seconds)
        after = [ticks(p.pid)] + [ticks(s) for s in server]
        wall = time.monotonic() - w0
        out, err = p.communicate(timeout=30)
        feed.kill()
        feed.wait()
        if p.returncode != 0 or before[0] is None or after[0] is None:
            return None, f"probe failed: {out} {err}"
        pct = [100 * (a - b) / HZ / wall if a is not None and b is not None else 0 for a, b in zip(after, before)]
        m = re.search(r"captured (\d+) samples", out)
        captured = int(m[1]) if m else 0
        expected = run_ms * 16
        return {"probe": pct[0], "server": sum(pct[1:]), "lost": 1 - captured / expected,
                "noise": err.strip()[:200]}, None
    finally:
        subprocess.run([os.path.join(SRC, "tools", "soundserver.sh"), "stop", d], capture_output=True)
        _ = t0


def round_trip(tool, extra, clicks):
    env = dict(os.environ, **extra)
    out = subprocess.run([tool, str(clicks), "pulse"], capture_output=True, text=True, timeout=120, env=env)
    m = re.search(r"median ([\d.]+) ms", out.stdout)
    return float(m[1]) if m else None


def spread(v):
    v = [x for x in v if x is not None]
    if not v:
        return "n/a"
    return f"{statistics.median(v):.2f} ({min(v):.2f}-{max(v):.2f})"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(SRC, "build"))
    ap.add_argument("--seconds", type=float, default=8)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--clicks", type=int, default=10)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="orva-paths-")
    tone = os.path.join(tmp, "tone.wav")
    subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", tone, "synth", str(a.seconds + 4), "sine", "440",
                    "vol", "0.25"], check=True)
    rows = []
    for name, probe, tool, extra in PATHS:
        probe = os.path.join(a.build, probe)
        tool = os.path.join(a.build, tool)
        if not os.access(probe, os.X_OK):
            rows.append((name, "not built", "", "", "", ""))
            continue
        res, trips, noise = [], [], ""
        for i in range(a.rounds):
            r, why = one_round(probe, extra, a.seconds, tone, os.path.join(tmp, f"s{len(rows)}-{i}"))
            if r is None:
                print(f"{name}: {why}", file=sys.stderr)
                continue
            res.append(r)
            noise = noise or r["noise"]
            if os.access(tool, os.X_OK):
                trips.append(round_trip(tool, extra, a.clicks))
        rows.append((name, spread([r["probe"] for r in res]), spread([r["server"] for r in res]),
                     spread([r["probe"] + r["server"] for r in res]),
                     spread([100 * r["lost"] for r in res]), spread(trips), "yes" if noise else "no"))
    head = ("path", "process CPU %", "sound server CPU %", "sum %", "lost samples %", "round trip ms",
            "stderr noise")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    for r in [head] + rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
    print(f"median (min-max) of {a.rounds} rounds of {a.seconds:g} s; load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    sys.exit(main())
