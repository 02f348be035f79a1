#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

"""What the window's page costs, by variant, on bare windows side by side (bench/bare_window).

  bench/page_bench.py [--build DIR] [--seconds S] [--rounds N] [--variants NAME,...]

Starts one X server with a wide screen and every variant's window on it at once, side by
side (none covers another, so each paints), and samples the CPU of each window's process
tree (the program and its web processes) over S seconds, N rounds; prints the median,
minimum and maximum of each, with the load average. The variants:

  static               a static page
  poll                 the page polls a constant snapshot every 100 ms
  meter-width          ... and draws a level meter from a level that moves every 20 ms,
                       the bar sized by its width (a layout and a repaint of the track)
  meter-transform      ... the bar scaled by a transform on a layer of its own
  meter-canvas         ... the bar drawn on a canvas
  meter-width-5hz      meter-width with a level that moves every 200 ms (every other poll)
  meter-width-accel    meter-width with WebKit's hardware acceleration always on
  meter-transform-accel  meter-transform with it always on
  meter-transform-ondemand  meter-transform with it on demand
  meter-width-accel-cpu  meter-width, acceleration always on, painted by the processor
                       (WEBKIT_SKIA_ENABLE_CPU_RENDERING=1)
  meter-width-accel-cpu-shm  ... and its buffers in shared memory
                       (WEBKIT_DMABUF_RENDERER_FORCE_SHM=1)
  meter-width-accel-shm  meter-width, acceleration always on, buffers in shared memory
  poll-text            poll with the snapshot sent as JSON text that the page parses
  meter-width-text     meter-width with the snapshot sent as JSON text
  meter-width-aria     meter-width whose meter also sets its value for assistive technology
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SRC, "tests", "e2e"))
sys.dont_write_bytecode = True

from e2e_bench import cpu  # noqa: E402

VARIANTS = {
    "static": [],
    "poll": ["--poll", "100"],
    "meter-width": ["--poll", "100", "--meter", "width"],
    "meter-transform": ["--poll", "100", "--meter", "transform"],
    "meter-canvas": ["--poll", "100", "--meter", "canvas"],
    "meter-width-5hz": ["--poll", "100", "--meter", "width", "--level-ms", "200"],
    "meter-width-accel": ["--poll", "100", "--meter", "width", "--acceleration", "always"],
    "meter-transform-accel": ["--poll", "100", "--meter", "transform", "--acceleration", "always"],
    "meter-transform-ondemand": ["--poll", "100", "--meter", "transform", "--acceleration", "on-demand"],
    "meter-width-accel-cpu": ["--poll", "100", "--meter", "width", "--acceleration", "always",
                              "env:WEBKIT_SKIA_ENABLE_CPU_RENDERING=1"],
    "meter-width-accel-cpu-shm": ["--poll", "100", "--meter", "width", "--acceleration", "always",
                                  "env:WEBKIT_SKIA_ENABLE_CPU_RENDERING=1", "env:WEBKIT_DMABUF_RENDERER_FORCE_SHM=1"],
    "meter-width-accel-shm": ["--poll", "100", "--meter", "width", "--acceleration", "always",
                              "env:WEBKIT_DMABUF_RENDERER_FORCE_SHM=1"],
    "poll-text": ["--poll", "100", "--reply", "text"],
    "meter-width-text": ["--poll", "100", "--meter", "width", "--reply", "text"],
    "meter-width-aria": ["--poll", "100", "--meter", "width-aria"],
}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(SRC, "build-test"))
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--variants", default=",".join(VARIANTS))
    a = p.parse_args()
    names = a.variants.split(",")
    binary = os.path.join(a.build, "bench", "bare_window")
    if not os.access(binary, os.X_OK):
        print(f"{binary} is not built (cmake --build {a.build} --target bare_window)", file=sys.stderr)
        return 1

    width = 440 * len(names)
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x520x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(w)
    with os.fdopen(r) as f:
        display = ":" + f.readline().strip()
    env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11")
    env.pop("WAYLAND_DISPLAY", None)
    procs = {}
    try:
        for i, name in enumerate(names):
            args = [x for x in VARIANTS[name] if not x.startswith("env:")]
            extra = dict(x[4:].split("=", 1) for x in VARIANTS[name] if x.startswith("env:"))
            procs[name] = subprocess.Popen([binary, *args], env=env | extra, stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL, text=True)
            if procs[name].stdout.readline().strip() != "loaded":
                raise RuntimeError(f"{name}: the page did not load")
            out = subprocess.run(["xdotool", "search", "--sync", "--pid", str(procs[name].pid), "--name",
                                  "bare-window"], env=env, capture_output=True, text=True, timeout=20)
            for win in out.stdout.split():
                subprocess.run(["xdotool", "windowmove", win, str(440 * i), "0"], env=env, timeout=10)
        time.sleep(3)
        samples = {n: [] for n in names}
        loads = []
        for _ in range(a.rounds):
            loads.append(os.getloadavg()[0])
            got = cpu({n: [procs[n].pid] for n in names}, a.seconds)
            for n in names:
                samples[n].append(got[n][0])
    finally:
        for pr in procs.values():
            pr.terminate()
        for pr in procs.values():
            try:
                pr.wait(10)
            except subprocess.TimeoutExpired:
                pr.kill()
        xvfb.terminate()
        xvfb.wait(10)
    print(f"% of one core over {a.seconds:g} s, {a.rounds} rounds, load average {min(loads):.1f}-{max(loads):.1f} "
          f"on {os.cpu_count()} cores")
    print(f"{'variant':<26} {'median':>7} {'min':>7} {'max':>7}")
    for n in names:
        v = samples[n]
        print(f"{n:<26} {statistics.median(v):7.2f} {min(v):7.2f} {max(v):7.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
