#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

"""Whole-station benchmark on the end-to-end rig (tests/e2e): two real stations in
windows under Xvfb, each on its own virtual devices, talking through a local reflector,
and a bare WebKitGTK window beside them for comparison.

  bench/e2e_bench.py [--build DIR] [--tools DIR] [--seconds S] [--starts N] [--presses N]
                     [--quantum Q] [--no-build] [--perf DIR]

Measures
  - start to Connected: program start to the "connected" line of its activity log
    (polled every 2 ms), for v2, for v3 with its first certificate enrolment and for v3
    with stored certificates;
  - CPU in % of one core (utime + stime from /proc/PID/stat over S seconds, summed over
    the program and its web-view processes): connected and idle (before the first over,
    and again after the overs, with them in the last-heard lists), and during an over
    held with Space and one held with the push-to-talk button (talking and listening
    station), and one more with the button while the listener's window is minimised
    (unmapped, as a desktop unmaps a minimised window), side by side in the same intervals with the static window and the polling
    window (bench/bare_window: a bare window with a static page, and one whose page asks
    a reply message handler for a constant snapshot every 100 ms, the cheapest form of
    the station's polling), the sound devices alone (audio_probe of audio/, opened as
    the station opens them, in an interval of their own) and the sound server;
    each station's figure is also given with its share of the sound server: the
    server's CPU above its own (measured before any station starts), split evenly
    between the two idle stations, and during an over the rest of it put on the
    listening station (the talker's capture runs at idle too);
  - memory: PSS (and RSS, USS) from /proc/PID/smaps_rollup summed the same way;
  - over start: from the press (just before xdotool is started to press) to the first
    voice datagram of the over at the reflector (its "over ... starts" line, on the
    same monotonic clock), for --presses short overs held with Space;
  - mouth-to-ear latency: A's microphone and B's speakers recorded as the two channels of
    one stream of the sound server (so both are sampled in the same graph cycle); the lag
    of each voiced 250 ms piece from one channel to the other;
  - the sound devices' own round trip (audio_latency of audio/: playback, speaker looped
    back into the microphone, capture), when built: the rig's own loop, which
    mouth-to-ear is also given over.
--tools DIR takes the reflector, the bare window, the probe and the round-trip tool from
another build (to run an older station against the same yardsticks).
--quantum Q forces the sound server's period to Q frames at 48 kHz (default: its own,
1024), to see how much of the latency and CPU follows from it.
--perf DIR records a call-graph profile of each station's process tree with perf during
the over held with the button (perf's own CPU falls in the same sample).
Prints a table against the targets and writes everything as JSON to
artifacts/e2e-bench/results.json.
"""

import argparse
import json
import os
import shutil
import re
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SRC, "tests", "e2e"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree

import audiocheck  # noqa: E402
import rig as rigmod  # noqa: E402
from rig import Failure, wait_until  # noqa: E402

HZ = os.sysconf("SC_CLK_TCK")

# Idle: the tree at most 1.1x the polling window, the sound server's share at most 0.2 %;
# transmitting: the tree at most 4 %; receiving: the tree at most 2 %, with the server
# 2.5 %; mouth-to-ear at most 15 ms over the rig's loop; over start at most 60 ms.
TARGETS = {"idleRatio": 1.10, "idleServer": 0.2, "txCpu": 4.0, "rxCpu": 2.0, "rxWithServer": 2.5,
           "overLoopMs": 15, "overStartMs": 60, "startS": 1.0, "memoryRatio": 1.20}


def ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return None


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def cpu(groups, seconds):
    """{group: (total %, {process name: %})} of one core over the interval, for each
    group's process trees (the processes present at the start)."""
    trees = {g: [p for root in roots for p in rigmod.Rig.tree(root)] for g, roots in groups.items()}
    before = {p: ticks(p) for ps in trees.values() for p in ps}
    t0 = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    after = {p: ticks(p) for p in before}
    out = {}
    for g, ps in trees.items():
        parts = {}
        for p in ps:
            if before[p] is None or after[p] is None:
                continue
            name = comm(p)
            parts[name] = parts.get(name, 0) + 100 * (after[p] - before[p]) / HZ / wall
        out[g] = (round(sum(parts.values()), 2), {k: round(v, 2) for k, v in parts.items()})
    return out


def memory(root):
    """PSS, RSS and USS in MB summed over a process tree, with the PSS per process."""
    total = {"pss": 0, "rss": 0, "uss": 0}
    parts = {}
    for p in rigmod.Rig.tree(root):
        vals = {}
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    k, _, rest = line.partition(":")
                    if rest.strip().endswith("kB"):
                        vals[k] = int(rest.split()[0])
        except OSError:
            continue
        total["pss"] += vals.get("Pss", 0)
        total["rss"] += vals.get("Rss", 0)
        total["uss"] += vals.get("Private_Clean", 0) + vals.get("Private_Dirty", 0)
        parts[comm(p)] = round(vals.get("Pss", 0) / 1024, 1)
    return {k: round(v / 1024, 1) for k, v in total.items()} | {"pssParts": parts}


def build(args):
    if args.no_build:
        return
    if not os.path.exists(os.path.join(args.build, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", SRC, "-B", args.build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                       check=True, stdout=subprocess.DEVNULL)
    targets = ["orvalink", "orvalink-reflector", "orvalink_wm_delete", "audio_probe", "audio_latency", "bare_window"]
    for t in targets:  # one by one: a target that this build does not have is skipped
        subprocess.run(["cmake", "--build", args.build, "-j", str(os.cpu_count()), "--target", t],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Bench:
    def __init__(self, args):
        self.args = args
        b, t = args.build, args.tools or args.build
        self.r = rigmod.Rig(os.path.join(b, "app", "orvalink"), os.path.join(t, "tools", "orvalink-reflector"),
                            os.path.join(b, "app", "orvalink_wm_delete"),
                            os.path.join(SRC, "artifacts", "e2e-bench"))
        self.res = {"quantum": args.quantum or "default", "loadAverage": os.getloadavg()[0]}

    def run(self):
        r, a = self.r, self.args
        r.start_display()
        r.start_sound(["A", "B"])
        if a.quantum:
            r.pw("pw-metadata", "-n", "settings", "0", "clock.force-quantum", str(a.quantum))
        # One two-channel sink takes A's microphone (left) and B's speakers (right).
        r.pw("pw-cli", "create-node", "adapter", "{ factory.name=support.null-audio-sink node.name=probe "
             "media.class=Audio/Sink object.linger=true audio.position=[FL FR] }")
        wait_until("the probe sink", 10, lambda: "probe:playback_FR" in r.pw("pw-link", "-i"))
        r.pw("pw-link", "stationA-mic:capture_MONO", "probe:playback_FL")
        r.pw("pw-link", "stationB-speaker:monitor_MONO", "probe:playback_FR")
        r.start_reflector()
        time.sleep(1)
        self.res["serverBaseCpu"] = cpu({"sound server": self.sound_server_pids()}, min(a.seconds, 5))["sound server"]

        st_a = r.station("A", "Q0AAA", "v2")
        st_b = r.station("B", "Q0BBB", "v3")
        self.res["startS"] = {"v2": self.starts(st_a, a.starts), "v3 first start (enrolment)": self.starts(st_b, 1)}
        self.res["startS"]["v3 stored certificate"] = self.starts(st_b, a.starts)
        for st in (st_a, st_b):
            seen = st.count("connected")
            st.start()
            st.find_window()
            st.wait_log("connected", seen + 1)
        r.xdotool("windowmove", st_b.window, "440", "0")

        bare_bin = os.path.join(a.tools or a.build, "bench", "bare_window")
        t0 = time.monotonic()
        bare = r.spawn("bare", [bare_bin], dict(st_a.env(), HOME=r.tmp))
        out = os.path.join(r.tmp, "bare.out")
        wait_until("the bare window's page", 30, lambda: "loaded" in open(out).read(), 0.002)
        self.res["bareLoadS"] = round(time.monotonic() - t0, 3)
        bare_poll = r.spawn("bare-poll", [bare_bin, "--poll", "100"], dict(st_a.env(), HOME=r.tmp))

        # The sound devices alone, opened the way the station opens them (audio/'s probe).
        probe_bin = os.path.join(a.tools or a.build, "audio", "audio_probe")

        time.sleep(3)  # start-up work settles
        pipewire = self.sound_server_pids()
        groups = {"A": [st_a.proc.pid], "B": [st_b.proc.pid], "bare": [bare.pid],
                  "bare+poll": [bare_poll.pid], "sound server": pipewire}
        self.res["idleCpu"] = cpu(groups, a.seconds)
        self.res["memoryMB"] = {g: memory(pids[0]) for g, pids in groups.items() if g != "sound server"}
        if os.access(probe_bin, os.X_OK):
            devices = r.spawn("devices", [probe_bin, str(int((a.seconds + 3) * 1000))], st_a.env())
            time.sleep(1.5)
            self.res["devicesCpu"] = cpu({"devices only": [devices.pid], "sound server": pipewire}, a.seconds)
            self.res["memoryMB"]["devices only"] = memory(devices.pid)
            devices.wait(30)
        r.screenshot("idle.png")

        self.over(st_a, st_b, groups, "space")
        time.sleep(3.5)  # the room is free again
        self.over(st_a, st_b, groups, "button")
        time.sleep(3.5)
        self.over(st_a, st_b, groups, "button", listener_minimised=True)
        time.sleep(3.5)
        self.res["overStartMs"] = self.over_starts(st_a, a.presses)
        # Idle again, now with overs in each station's last-heard list (A's own short
        # overs among them), which the window shows counting up.
        time.sleep(2)
        self.res["idleHeardCpu"] = cpu(groups, a.seconds)
        self.res["deviceRoundTrip"] = self.device_round_trip()
        self.res["loadAverageEnd"] = os.getloadavg()[0]

        for name, p in (("bare", bare), ("bare+poll", bare_poll)):
            r.stop(p)
        for st in (st_a, st_b):
            status = st.close()
            if status != 0:
                raise Failure(f"station {st.name} ended with status {status}")
        r.stop_reflector()

    def starts(self, st, n):
        times = []
        for _ in range(n):
            seen = st.count("connected")
            st.start()
            t0 = st.started
            while st.count("connected") <= seen:
                st.check_alive()
                if time.monotonic() - t0 > 30:
                    raise Failure(f"station {st.name} did not connect")
                time.sleep(0.002)
            times.append(round(time.monotonic() - t0, 3))
            st.find_window()
            status = st.close()
            if status != 0:
                raise Failure(f"station {st.name} ended with status {status}")
        return times

    def profile(self, talker, listener, key, seconds):
        """perf record of each station's process tree (call graphs) over the CPU sample,
        into --perf DIR as <key> <station>.data."""
        os.makedirs(self.args.perf, exist_ok=True)
        runs = []
        for role, st in (("talking", talker), ("listening", listener)):
            pids = ",".join(str(p) for p in rigmod.Rig.tree(st.proc.pid))
            out = os.path.join(self.args.perf, f"{key.replace(' ', '-')}-{role}.data")
            runs.append(subprocess.Popen(["perf", "record", "-q", "-g", "-F", "499", "-o", out, "-p", pids,
                                          "--", "sleep", str(seconds)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        return runs

    def sound_server_pids(self):
        pids = []
        for pid in os.listdir("/proc"):
            if pid.isdigit() and comm(pid) in ("pipewire", "wireplumber", "pw-loopback"):
                try:
                    env = open(f"/proc/{pid}/environ", "rb").read()
                except OSError:
                    continue
                if self.r.sound_run.encode() in env:
                    pids.append(int(pid))
        return pids

    def over(self, talker, listener, groups, hand, listener_minimised=False):
        """One over from talker to listener, holding Space (Xvfb repeats a held key 25
        times a second, as desktops do) or the push-to-talk button (no repeats). CPU is
        sampled in the middle of it; with Space the mouth-to-ear lag is measured too.
        listener_minimised: the listener's window is unmapped during the over, as a
        desktop unmaps a minimised window (there is no window manager here)."""
        r = self.r
        key = "talkCpu " + hand + (" minimised" if listener_minimised else "")
        words = rigmod.speech(os.path.join(r.artifacts, "speech.wav"),
                              "one. two. three. four. five. six. seven. eight. nine. ten. eleven. twelve. "
                              "thirteen. fourteen. fifteen. sixteen.")
        length = len(audiocheck.read_wav(words)[1][0]) / 16000
        heard = listener.count(rf"{talker.callsign} talked for \d+ seconds\.")
        probe = None
        if hand == "space":
            probe = r.record("mouth-to-ear.wav", "probe", channels=2)
            r.wait_recording("probe")
        # The bare windows open at the same place: the talker's window goes on top for the pointer.
        r.xdotool("windowraise", talker.window)
        r.xdotool("windowfocus", "--sync", talker.window)
        press, release = (["keydown", "space"], ["keyup", "space"]) if hand == "space" else (
            ["mousemove", "--window", talker.window, "210", "273", "mousedown", "1"], ["mouseup", "1"])
        if listener_minimised:
            r.xdotool("windowunmap", "--sync", listener.window)
        r.xdotool(*press)
        try:
            time.sleep(0.8)
            play = r.play(words, talker.micfeed)
            time.sleep(1.0)
            sample = max(2.0, min(self.args.seconds, length - 2.0))
            perf = self.profile(talker, listener, key, sample) if self.args.perf and hand == "button" else []
            self.res[key] = cpu({"A talking": groups["A"], "B listening": groups["B"],
                                               "bare": groups["bare"], "bare+poll": groups["bare+poll"],
                                               "sound server": groups["sound server"]}, sample)
            for p in perf:
                p.wait(30)
            r.screenshot(key.replace(" ", "-") + ".png")
            play.wait(60)
            time.sleep(0.8)
        finally:
            r.xdotool(*release)
            if listener_minimised:
                r.xdotool("windowmap", "--sync", listener.window)
        listener.wait_log(rf"{talker.callsign} talked for \d+ seconds\.", heard + 1, timeout=15)
        if not probe:
            return
        r.stop_recording(probe)
        out = subprocess.run([sys.executable, os.path.join(SRC, "tests", "e2e", "audiocheck.py"), "lag", probe.path],
                             capture_output=True, text=True)
        if out.returncode != 0:
            raise Failure("no word came through: " + out.stdout + out.stderr)
        self.res["latency"] = json.loads(out.stdout)

    def over_starts(self, talker, n):
        """Short overs held with Space: from just before the press to the reflector's
        note of the over's first voice datagram, in ms."""
        r = self.r
        out = os.path.join(r.tmp, "reflector.out")
        pattern = re.compile(r"over in talk group \d+ starts, monotonic (\d+) ns")
        r.xdotool("windowraise", talker.window)
        r.xdotool("windowfocus", "--sync", talker.window)
        times = []
        for _ in range(n):
            seen = len(pattern.findall(open(out, errors="replace").read()))
            t0 = time.monotonic()
            r.xdotool("keydown", "space")
            try:
                found = wait_until("the over's first datagram at the reflector", 10,
                                   lambda: pattern.findall(open(out, errors="replace").read())[seen:], 0.005)
            finally:
                time.sleep(0.3)
                r.xdotool("keyup", "space")
            times.append(round((int(found[0]) / 1e9 - t0) * 1000, 1))
            time.sleep(1.6)  # the reflector ends the over after a second without voice
        return times

    def device_round_trip(self):
        tool = os.path.join(self.args.tools or self.args.build, "audio", "audio_latency")
        if not os.access(tool, os.X_OK):
            return None
        out = subprocess.run([tool, "10"], capture_output=True, text=True, timeout=120)
        return out.stdout.strip() or out.stderr.strip()


def round_trip_ms(text):
    m = re.search(r"median ([\d.]+) ms", text or "")
    return float(m[1]) if m else None


def table(res):
    t = TARGETS
    rows = []

    def row(what, station, static, polling, target, ok):
        rows.append((what, station, static, polling, target, "" if ok is None else ("ok" if ok else "MISSED")))

    med = lambda v: statistics.median(v) if v else None  # noqa: E731
    s = res["startS"]
    row("start to Connected, s (median)",
        f"v2 {med(s['v2']):.2f}, v3 {med(s['v3 stored certificate']):.2f} "
        f"(first {s['v3 first start (enrolment)'][0]:.2f})", f"page loaded {res['bareLoadS']:.2f}", "",
        f"<= {t['startS']}", max(med(s["v2"]), med(s["v3 stored certificate"])) <= t["startS"])
    idle = res["idleCpu"]
    base = res["serverBaseCpu"][0]
    share = max(0.0, idle["sound server"][0] - base) / 2  # each idle station's part of the server
    poll = idle["bare+poll"][0]
    worst = max(idle["A"][0], idle["B"][0])
    row("idle, connected: tree, % core", f"A {idle['A'][0]}, B {idle['B'][0]}", idle["bare"][0], poll,
        f"<= {t['idleRatio']}x polling", worst <= t["idleRatio"] * poll)
    row("  sound server's share", round(share, 2), "", "", f"<= {t['idleServer']}", share <= t["idleServer"])
    heard = res.get("idleHeardCpu")
    if heard:
        row("idle, overs in the last-heard lists: tree", f"A {heard['A'][0]}, B {heard['B'][0]}", heard["bare"][0],
            heard["bare+poll"][0], f"<= {t['idleRatio']}x polling",
            max(heard["A"][0], heard["B"][0]) <= t["idleRatio"] * heard["bare+poll"][0])
    for hand in ("space", "button", "button minimised"):
        talk = res["talkCpu " + hand]
        label = hand.replace(" minimised", ", listener's window minimised")
        rest = max(0.0, talk["sound server"][0] - base - share)
        tx, rx = talk["A talking"][0], talk["B listening"][0]
        row(f"transmitting ({label}): tree", tx, talk["bare"][0], talk["bare+poll"][0], f"<= {t['txCpu']}",
            tx <= t["txCpu"])
        row("  sound server's share", round(share, 2), "", "", "", None)
        row(f"receiving ({label}): tree", rx, talk["bare"][0], talk["bare+poll"][0], f"<= {t['rxCpu']}",
            rx <= t["rxCpu"])
        row("  with the sound server's share", f"{round(rx + rest, 2)} (share {round(rest, 2)})", "", "",
            f"<= {t['rxWithServer']}", rx + rest <= t["rxWithServer"])
    m = res["memoryMB"]
    row("memory PSS, MB", f"A {m['A']['pss']}, B {m['B']['pss']}", m["bare"]["pss"], m["bare+poll"]["pss"],
        "no worse", None)
    o = res["overStartMs"]
    row("over start: press to first datagram, ms", f"median {med(o)} (min {min(o)}, max {max(o)})", "", "",
        f"<= {t['overStartMs']}", med(o) <= t["overStartMs"])
    lat = res["latency"]
    loop = round_trip_ms(res.get("deviceRoundTrip"))
    over = round(lat["medianMs"] - loop, 1) if loop is not None else None
    row("mouth-to-ear A -> B, ms (median)", f"{lat['medianMs']} (min {lat['minMs']}, max {lat['maxMs']})",
        "", "", "", None)
    row("  over the rig's own loop", f"{over} (loop {loop})" if over is not None else "loop not measured", "", "",
        f"<= {t['overLoopMs']}", over is not None and over <= t["overLoopMs"])
    head = ("measure", "station", "static window", "polling window", "target", "")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(6)]
    lines = ["  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip() for r in [head] + rows]
    dev = res.get("devicesCpu")
    extra = [f"load average {res['loadAverage']:.1f} at the start, {res.get('loadAverageEnd', 0):.1f} at the end, "
             f"on {os.cpu_count()} cores",
             f"CPU idle by process: A {idle['A'][1]}, B {idle['B'][1]}, sound server {idle['sound server'][0]} % "
             f"(on its own before the stations: {base} %, {res['serverBaseCpu'][1]})",
             f"CPU of the sound devices alone (audio_probe beside the idle stations): "
             f"{dev['devices only'][0] if dev else 'not built'} %, sound server then "
             f"{dev['sound server'][0] if dev else '-'} %; polling window by process: {idle['bare+poll'][1]}",
             *(f"CPU during the over ({hand}) by process: A {res['talkCpu ' + hand]['A talking'][1]}, "
               f"B {res['talkCpu ' + hand]['B listening'][1]}, sound server {res['talkCpu ' + hand]['sound server'][0]} %"
               for hand in ("space", "button", "button minimised")),
             f"PSS by process: A {m['A']['pssParts']}, bare {m['bare']['pssParts']}; A is "
             f"{m['A']['pss'] / m['bare']['pss']:.0%} of the static window",
             f"over starts, ms: {o}",
             f"lags of the 250 ms pieces, ms: {lat['lagsMs']}",
             f"sound devices' own round trip: {res.get('deviceRoundTrip')}",
             f"start to Connected, s: {s}",
             f"sound-server quantum: {res['quantum']}"]
    return "\n".join(lines + [""] + extra)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(SRC, "build"))
    p.add_argument("--seconds", type=float, default=10, help="length of each CPU sample")
    p.add_argument("--starts", type=int, default=3, help="starts timed per protocol")
    p.add_argument("--quantum", type=int, default=0, help="force the sound server's period (frames at 48 kHz)")
    p.add_argument("--tools", help="take the reflector, the bare window and the sound tools from this build")
    p.add_argument("--presses", type=int, default=5, help="short overs timed from the press to the first datagram")
    p.add_argument("--no-build", action="store_true")
    p.add_argument("--perf", help="also profile both stations with perf during the button over, into this folder")
    args = p.parse_args()
    if args.perf and not shutil.which("perf"):
        p.error("--perf needs perf (Debian's linux-perf), which the set-up does not install")
    args.build = os.path.abspath(args.build)
    if args.tools:
        args.tools = os.path.abspath(args.tools)
    build(args)

    def give_up(signum, _frame):
        raise Failure(f"stopped by signal {signum}")
    signal.signal(signal.SIGTERM, give_up)
    signal.signal(signal.SIGINT, give_up)
    b = Bench(args)
    try:
        b.run()
    except Failure as e:
        print(f"FAIL: {e} (logs in {b.r.artifacts})", file=sys.stderr)
        return 1
    finally:
        for sig in (signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, signal.SIG_IGN)
        b.r.close()
    with open(os.path.join(b.r.artifacts, "results.json"), "w") as f:
        json.dump(b.res, f, indent=1)
    print(table(b.res))
    return 0


if __name__ == "__main__":
    sys.exit(main())
