#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

"""Structure figures of one tree: the threads and the idle CPU of a running station,
and the size of the code by folder.

  bench/structure.py [--build DIR] [--seconds S] [--rounds N] [--pin CPU] [--no-who]
                     [--lines-only] [--json FILE]

Runs on the end-to-end rig (tests/e2e/rig.py): an Xvfb display, the private PipeWire
server of tools/soundserver.sh with one microphone and speaker pair per station, the
reflector of tools/reflector on loopback, and two stations in real windows, A on v2
(Q0AAA) and B on v3 (Q0BBB). Nothing is built: DIR (default build/) must hold
app/orvalink, app/orvalink_wm_delete and tools/orvalink-reflector.

Measures
  - threads of each station process (/proc/PID/task) and their names (comm) grouped
    and counted, sampled 5 times in each phase (the count is given as min-max when it
    moved): at start, not connected (the reflector is not there yet, the station
    retries), connected and idle, and during an over in each direction (A holds Space
    in its window while a spoken sentence goes into its microphone, B receives; then
    the other way round). The web view's processes are counted apart;
  - idle CPU of each connected, idle station in % of one core: utime + stime from
    /proc/PID/stat over S seconds (default 30), N rounds (default 3), of the station
    process alone, of its process tree (with the web view's processes), by thread
    name within the station process, and of the sound server; the load average is
    noted around each round. --pin CPU pins both station trees to that core first
    (taskset), so that the figure does not carry migrations between cores;
  - lines and files of the source tree this script is in (git's list of files, tracked
    and new): C++ files and lines per folder without the tests, the tests apart, and the
    largest files;
  - when gdb is installed (and not --no-who): a backtrace of every thread of each
    station in each phase, taken after the phase's samples (the process stops for about
    a second), to tell the program's own threads (most carry names of their own, but
    unnamed library threads carry the program's) from those of the libraries (Mesa's
    software GL, WebKit, GLib, PipeWire), and to
    name each of the program's by the function it runs; the idle CPU is then also given
    by those names.
Prints the tables and writes everything as JSON to artifacts/structure/results.json
(or FILE).
"""

import argparse
import collections
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SRC, "tests", "e2e"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree

import rig as rigmod  # noqa: E402
from rig import Failure, wait_until  # noqa: E402

HZ = os.sysconf("SC_CLK_TCK")
OVER_CPU_S = 4.0  # the CPU sample in the middle of an over (the sentence lasts about 7 s)

# ---------------------------------------------------------------- lines and files

FOLDERS = ["app", "station", "audio", "internal", "tools", "frontend/dist"]
CXX = (".cpp", ".hpp", ".h", ".c", ".cc")
WEB = (".js", ".css", ".html")


def source_files(src):
    """Paths relative to src: git's tracked and new files (ignoring the ignored ones),
    or a walk of the tree without build trees when src is not a git tree."""
    r = subprocess.run(["git", "-C", src, "ls-files", "-co", "--exclude-standard"], capture_output=True, text=True)
    if r.returncode == 0:
        return [p for p in r.stdout.splitlines() if os.path.isfile(os.path.join(src, p))]
    out = []
    for root, dirs, files in os.walk(src):
        dirs[:] = [d for d in dirs if not (d.startswith("build") or d in (".git", "node_modules", "artifacts"))]
        out += [os.path.relpath(os.path.join(root, f), src) for f in files]
    return out


def is_test(path):
    parts = path.split("/")
    name = parts[-1]
    return ("tests" in parts[:-1] or "testing" in parts[:-1] or re.search(r"_test\.[a-z]+$", name) is not None
            or parts[0] in ("tests", "fuzz", "bench"))


def count_lines(path):
    """(all lines, code lines): code lines are the ones that are neither blank nor only
    a // comment or part of a /* */ block."""
    total = code = 0
    in_block = False
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            total += 1
            s = line.strip()
            if in_block:
                if "*/" in s:
                    in_block = False
                    s = s.split("*/", 1)[1].strip()
                else:
                    continue
            if s.startswith("/*"):
                if "*/" not in s:
                    in_block = True
                    continue
                s = s.split("*/", 1)[1].strip()
            if s and not s.startswith("//"):
                code += 1
    return total, code


MUTEX = re.compile(r"^\s*(?:mutable\s+)?(?:static\s+)?(?:std::(?:recursive_|shared_|timed_)?mutex|"
                   r"(?:locks::)?Mutex)\s+\w+")


def lines_and_files(src):
    files = source_files(src)
    folder_of = lambda p: next((f for f in FOLDERS if p == f or p.startswith(f + "/")), None)  # noqa: E731
    # A folder's subfolders get rows of their own (internal/net, tools/reflector, audio/tools).
    sub_of = lambda p: "/".join(p.split("/")[:2]) if p.count("/") >= 2 else None  # noqa: E731
    rows = collections.OrderedDict((f, {"files": 0, "lines": 0, "code": 0, "mutexes": 0}) for f in FOLDERS)
    subs = collections.OrderedDict()
    tests = collections.OrderedDict()
    sizes = []
    for p in sorted(files):
        ext = os.path.splitext(p)[1]
        top = folder_of(p)
        full = os.path.join(src, p)
        if is_test(p):
            if ext not in CXX + (".py", ".sh", ".js", ".mjs"):
                continue
            where = top or p.split("/")[0]
            t = tests.setdefault(where, {"files": 0, "lines": 0})
            t["files"] += 1
            t["lines"] += count_lines(full)[0]
            continue
        if top is None:
            continue
        if not (ext in CXX or (top == "frontend/dist" and ext in WEB)):
            continue
        total, code = count_lines(full)
        with open(full, encoding="utf-8", errors="replace") as f:
            mutexes = sum(1 for line in f if MUTEX.match(line))
        for row in [rows[top]] + ([subs.setdefault(sub_of(p), {"files": 0, "lines": 0, "code": 0, "mutexes": 0})]
                                   if sub_of(p) and "/" in p[len(top) + 1:] else []):
            row["files"] += 1
            row["lines"] += total
            row["code"] += code
            row["mutexes"] += mutexes
        sizes.append((total, p))
    sizes.sort(reverse=True)
    return {"folders": rows, "subfolders": subs, "tests": tests, "largest": [[p, n] for n, p in sizes[:12]]}


def lines_table(lf):
    out = ["Non-test source files (C++; the page's .js/.css/.html under frontend/dist)",
           f"{'folder':<22}{'files':>6}{'lines':>8}{'code':>8}{'mutexes':>9}"]
    sums = {"files": 0, "lines": 0, "code": 0, "mutexes": 0}
    for f, r in lf["folders"].items():
        out.append(f"{f + '/':<22}{r['files']:>6}{r['lines']:>8}{r['code']:>8}{r['mutexes']:>9}")
        if f != "frontend/dist":
            for k in sums:
                sums[k] += r[k]
        for s, sr in lf["subfolders"].items():
            if s.startswith(f + "/"):
                out.append(f"  {s + '/':<20}{sr['files']:>6}{sr['lines']:>8}{sr['code']:>8}{sr['mutexes']:>9}")
    out.append(f"{'C++ total':<22}{sums['files']:>6}{sums['lines']:>8}{sums['code']:>8}{sums['mutexes']:>9}")
    out += ["(code: lines that are neither blank nor comment; mutexes: declarations of a std::mutex or Mutex "
            "variable or member)", "", "Tests, benchmarks and fuzz targets (C++, Python, shell, JavaScript files)",
            f"{'folder':<22}{'files':>6}{'lines':>8}"]
    tf = tl = 0
    for f, r in lf["tests"].items():
        out.append(f"{f + '/':<22}{r['files']:>6}{r['lines']:>8}")
        tf, tl = tf + r["files"], tl + r["lines"]
    out += [f"{'total':<22}{tf:>6}{tl:>8}", "", "Largest non-test files (lines)"]
    out += [f"{n:>6}  {p}" for p, n in lf["largest"]]
    return "\n".join(out)


# ---------------------------------------------------------------- threads and CPU

def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def ticks(path):
    """utime + stime of /proc/PID/stat or /proc/PID/task/TID/stat."""
    text = read(path)
    if text is None:
        return None
    fields = text.rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def tasks(pid):
    try:
        return sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return []


def thread_names(pid):
    """{thread name: count} of the process's threads."""
    c = collections.Counter()
    for t in tasks(pid):
        name = read(f"/proc/{pid}/task/{t}/comm")
        if name is not None:
            c[name.strip()] += 1
    return dict(sorted(c.items(), key=lambda kv: (-kv[1], kv[0])))


def web_threads(pid):
    """{process name: threads} of the station's child processes (the web view's)."""
    out = {}
    for p in rigmod.Rig.tree(pid)[1:]:
        name = (read(f"/proc/{p}/comm") or "?").strip()
        out[name] = out.get(name, 0) + len(tasks(p))
    return out


def sample_threads(stations, n=5, step=0.4):
    """For each station: the counts of n samples, the names of the largest sample and
    the web view's processes."""
    got = {st.name: [] for st in stations}
    for i in range(n):
        for st in stations:
            got[st.name].append((len(tasks(st.proc.pid)), thread_names(st.proc.pid), web_threads(st.proc.pid)))
        if i + 1 < n:
            time.sleep(step)
    out = {}
    for name, samples in got.items():
        counts = [s[0] for s in samples]
        biggest = max(samples, key=lambda s: s[0])
        out[name] = {"counts": counts, "names": biggest[1], "web": biggest[2]}
    return out


def cpu(groups, seconds, during=None):
    """{group: % of one core} over the interval for lists of pids, and for each
    station process {thread name: %} and {thread id: %} (threads present at the
    start). during() runs at the start of the interval."""
    before = {g: {p: ticks(f"/proc/{p}/stat") for p in pids} for g, pids in groups.items()}
    threads = {g: {(p, t): ticks(f"/proc/{p}/task/{t}/stat") for p in pids[:1] for t in tasks(p)}
               for g, pids in groups.items() if g.endswith(" process")}
    t0 = time.monotonic()
    if during:
        during()
    time.sleep(max(0.0, seconds - (time.monotonic() - t0)))
    wall = time.monotonic() - t0
    pct = lambda a, b: 100 * (b - a) / HZ / wall  # noqa: E731
    out = {}
    for g, pids in groups.items():
        total = 0.0
        for p in pids:
            a, b = before[g][p], ticks(f"/proc/{p}/stat")
            if a is not None and b is not None:
                total += pct(a, b)
        out[g] = round(total, 2)
    by_thread, by_tid = {}, {}
    for g, ts in threads.items():
        names, tids = {}, {}
        for (p, t), a in ts.items():
            b = ticks(f"/proc/{p}/task/{t}/stat")
            if a is None or b is None:
                continue
            name = (read(f"/proc/{p}/task/{t}/comm") or "?").strip()
            names[name] = names.get(name, 0) + pct(a, b)
            tids[t] = round(pct(a, b), 3)
        by_thread[g] = {k: round(v, 2) for k, v in sorted(names.items(), key=lambda kv: -kv[1]) if v > 0}
        by_tid[g] = tids
    return out, by_thread, by_tid


# ---------------------------------------------------------------- who is which thread

FRAME = re.compile(r"^#\d+\s+(?:0x[0-9a-f]+ in )?(.*?) \((?:.*\) (?:at|from) (\S+))?")
HEADER = re.compile(r'^Thread \d+ \(Thread 0x[0-9a-f]+ \(LWP (\d+)\) "([^"]*)"\)')
OWN = ("station::", "app::", "audio::", "net::", "chan::", "opus::", "gcm64::", "errors::", "main")
# Where a thread that runs none of the program's code comes from, by the library of its
# outermost frame.
LIBS = [("swrast_dri", "Mesa (software GL)"), ("libgallium", "Mesa (software GL)"),
        ("libjavascriptcoregtk", "WebKit"), ("libwebkit2gtk", "WebKit"), ("libpipewire", "PipeWire"),
        ("libspa", "PipeWire"), ("libgio", "GLib"), ("libglib", "GLib"), ("libgtk", "GTK"), ("libgdk", "GTK")]


def short(fn):
    """A function name without template arguments and parameters."""
    depth, out = 0, []
    for ch in fn:
        if ch in "<(":
            depth += 1
        elif ch in ">)":
            depth = max(0, depth - 1)
        elif depth == 0:
            out.append(ch)
    return "".join(out).replace("(anonymous namespace)::", "").replace("::{lambda#", "::{lambda#")


def own(fn):
    return any(fn.startswith(n) for n in OWN) or "std::thread::_State_impl" in fn


def role(fn):
    """The function a thread of the program runs: for a started std::thread, the function
    whose lambda it runs."""
    if "std::thread::_State_impl" in fn:
        m = re.search(r"std::tuple<(.*?)::\{lambda", fn)
        if m:
            return "thread of " + short(m[1].replace("(anonymous namespace)::", ""))
        m = re.search(r"std::tuple<([\w:]+)", fn)
        return "thread of " + (m[1] if m else "?")
    return short(fn)


def who(pid, keep=None):
    """[(tid, name, kind, label)] from gdb's backtraces. kind is "program" for a thread
    with a frame in the program's own code, else where its outermost frame's library
    belongs; label is that frame of the program's code (the one nearest the thread's
    start that names what the thread is for) or the library."""
    if not shutil.which("gdb"):
        return None
    r = subprocess.run(["timeout", "60", "gdb", "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off",
                        "-ex", "thread apply all bt 40"], capture_output=True, text=True)
    if keep:
        with open(keep, "w") as f:
            f.write(r.stdout)
    threads, cur = [], None
    for line in r.stdout.splitlines():
        m = HEADER.match(line)
        if m:
            cur = {"tid": int(m[1]), "name": m[2], "frames": []}
            threads.append(cur)
            continue
        m = FRAME.match(line)
        if m and cur is not None:
            cur["frames"].append((m[1].strip(), os.path.basename(m[2] or "")))
    out = []
    for t in threads:
        frames = [f for f in t["frames"] if f[0] not in ("start_thread", "clone3", "clone")
                  and not f[1].startswith(("libc.so", "libstdc++"))]
        if not frames:
            out.append((t["tid"], t["name"], "other", "?"))
            continue
        if not frames[-1][1]:
            # Started in the program's own code (its frames name no library).
            names = [role(fn) for fn, lib in frames if not lib and own(fn) and fn != "main"]
            label = names[-1] if names else "?"
            if label.startswith("thread of") and len(names) > 1:
                label += " > " + names[-2]
            if t["tid"] == pid:
                label = "main thread: " + label
            out.append((t["tid"], t["name"], "program", label[:110]))
            continue
        lib = frames[-1][1]
        kind = next((k for key, k in LIBS if key in lib), "other")
        if kind == "PipeWire":
            # The program's thread loop carries the name it was given; the data loop,
            # which runs the streams' process callbacks, the program's name.
            lib = "thread loop (registry, streams)" if t["name"].endswith("-audio") else "data loop (process callbacks)"
        out.append((t["tid"], t["name"], kind, lib))
    out.sort()
    return out


# ---------------------------------------------------------------- the run

class Run:
    def __init__(self, args):
        self.args = args
        b = args.build
        self.r = rigmod.Rig(os.path.join(b, "app", "orvalink"), os.path.join(b, "tools", "orvalink-reflector"),
                            os.path.join(b, "app", "orvalink_wm_delete"), os.path.join(SRC, "artifacts", "structure"))
        self.res = {"build": b, "cores": os.cpu_count(), "threads": {}, "idleCpu": [], "who": {}}

    def title(self, st):
        return self.r.xdotool("getwindowname", st.window).strip()

    def phase(self, name, stations, backtraces=True):
        got = sample_threads(stations)
        for st in stations:
            got[st.name]["title"] = self.title(st)
        self.res["threads"][name] = got
        if backtraces:
            self.backtraces(name, stations)

    def backtraces(self, name, stations):
        if self.args.who:
            self.res["who"][name] = {
                st.name: who(st.proc.pid, os.path.join(self.r.artifacts, f"gdb-{len(self.res['who'])}{st.name}.txt"))
                for st in stations}

    def run(self):
        r, a = self.r, self.args
        r.start_display()
        r.start_sound(["A", "B"])
        # A free port for the reflector, left empty until the stations have started.
        r.start_reflector()
        r.stop_reflector()
        st_a = r.station("A", "Q0AAA", "v2")
        st_b = r.station("B", "Q0BBB", "v3")
        stations = (st_a, st_b)
        for st in stations:
            st.start()
            st.find_window()
        r.xdotool("windowmove", st_b.window, "440", "0")
        time.sleep(3)  # start-up work settles; the stations retry the dial meanwhile
        for st in stations:
            if st.count("connected"):
                raise Failure(f"station {st.name} connected with no reflector there")
        self.phase("start, not connected", stations)

        r.start_reflector()
        for st in stations:
            st.wait_log("connected", 1, timeout=40)
        if a.pin is not None:
            for st in stations:
                for p in rigmod.Rig.tree(st.proc.pid):
                    subprocess.run(["taskset", "-a", "-cp", str(a.pin), str(p)], check=True,
                                   stdout=subprocess.DEVNULL)
            self.res["pinnedTo"] = a.pin
        time.sleep(3)
        self.phase("connected, idle", stations)

        server = self.sound_server_pids()
        for i in range(a.rounds):
            groups = {}
            for st in stations:
                groups[f"{st.name} process"] = [st.proc.pid]
                groups[f"{st.name} tree"] = rigmod.Rig.tree(st.proc.pid)
            groups["sound server"] = server
            load0 = os.getloadavg()
            total, by_thread, by_tid = cpu(groups, a.seconds)
            self.res["idleCpu"].append({"cpu": total, "byThread": by_thread, "byTid": by_tid, "loadBefore": load0,
                                        "loadAfter": os.getloadavg()})
            print(f"idle round {i + 1}: {total} (load {os.getloadavg()[0]:.1f})", file=sys.stderr)

        words = rigmod.speech(os.path.join(r.tmp, "speech.wav"),
                              "one. two. three. four. five. six. seven. eight. nine. ten. eleven. twelve.")
        self.over(st_a, st_b, words, "A (v2) talks, B (v3) receives")
        time.sleep(3.5)  # the room is free again
        self.over(st_b, st_a, words, "B (v3) talks, A (v2) receives")

        for st in stations:
            status = st.close()
            if status != 0:
                raise Failure(f"station {st.name} ended with status {status}")
        r.stop_reflector()

    def over(self, talker, listener, words, name):
        r = self.r
        sent0 = talker.count(r"sending for \d+ seconds\.")
        heard0 = listener.count(rf"{talker.callsign} talked for \d+ seconds\.")
        r.xdotool("windowraise", talker.window)
        r.xdotool("windowfocus", "--sync", talker.window)
        r.xdotool("keydown", "space")
        try:
            time.sleep(0.8)
            play = r.play(words, talker.micfeed)
            time.sleep(1.5)
            groups = {f"{talker.name} process": [talker.proc.pid], f"{listener.name} process": [listener.proc.pid]}
            total, _, by_tid = cpu(groups, OVER_CPU_S, lambda: self.phase(name, (talker, listener), backtraces=False))
            self.res.setdefault("overCpu", {})[name] = {"cpu": total, "byTid": by_tid,
                                                        "talker": talker.name, "listener": listener.name}
            self.backtraces(name, (talker, listener))
            play.wait(60)
            time.sleep(0.6)
        finally:
            r.xdotool("keyup", "space")
        talker.wait_log(r"sending for \d+ seconds\.", sent0 + 1, timeout=15)
        listener.wait_log(rf"{talker.callsign} talked for \d+ seconds\.", heard0 + 1, timeout=15)

    def sound_server_pids(self):
        pids = []
        for pid in os.listdir("/proc"):
            if pid.isdigit() and (read(f"/proc/{pid}/comm") or "").strip() in ("pipewire", "wireplumber",
                                                                                "pw-loopback"):
                try:
                    env = open(f"/proc/{pid}/environ", "rb").read()
                except OSError:
                    continue
                if self.r.sound_run.encode() in env:
                    pids.append(int(pid))
        return pids


def span(values):
    lo, hi = min(values), max(values)
    return str(lo) if lo == hi else f"{lo}-{hi}"


def by_label(res, st, samples):
    """The per-thread CPU samples ({tid: %}) of station st summed by the names the
    backtraces of the idle phase gave each thread (ids stay while the process runs);
    the median over the samples, biggest first, as text."""
    idle_who = res.get("who", {}).get("connected, idle", {})
    labels = {tid: (k, lab if k in ("program", "PipeWire") else re.sub(r"-\d+$", "-N", name))
              for tid, name, k, lab in (idle_who.get(st) or [])}
    if not labels:
        return ""
    per = collections.defaultdict(list)
    for sample in samples:
        sums = collections.defaultdict(float)
        for tid, v in sample.items():
            k, lab = labels.get(int(tid), ("?", "threads started after the backtraces"))
            sums[lab if k == "program" else f"{k} {lab}"] += v
        for lab, v in sums.items():
            per[lab].append(v)
    n = len(samples)
    med = {lab: statistics.median(v + [0.0] * (n - len(v))) for lab, v in per.items()}
    return ", ".join(f"{lab} {v:.2f}" for lab, v in sorted(med.items(), key=lambda kv: -kv[1]) if v >= 0.01)


def runtime_tables(res):
    out = []
    phases = list(res["threads"])
    rows = [("phase", "station", "threads", "program's", "PipeWire", "web view's processes (threads)", "window title")]
    for ph in phases:
        for st, g in res["threads"][ph].items():
            web = ", ".join(f"{k} {v}" for k, v in g["web"].items())
            bt = res.get("who", {}).get(ph, {}).get(st)
            mine = str(sum(1 for th in bt if th[2] == "program")) if bt else "-"
            pw = str(sum(1 for th in bt if th[2] == "PipeWire")) if bt else "-"
            rows.append((ph, st, span(g["counts"]), mine, pw, web, g["title"]))
    widths = [max(len(r[i]) for r in rows) for i in range(7)]
    out += ["Threads of the station process (5 samples per phase; A is v2, B is v3; program's: started in "
            "the program's own code, and PipeWire: the sound server's client threads that audio::Start makes, "
            "from the backtraces)"]
    out += ["  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in rows]
    out += ["", "Thread names (comm) and how many, in the sample with the most threads"]
    names = list(dict.fromkeys(n for ph in phases for g in res["threads"][ph].values() for n in g["names"]))
    cols = [(ph, st) for ph in phases for st in res["threads"][ph]]
    head = ["name"] + [f"{i + 1}{st}" for i, (ph, st) in enumerate(cols)]
    w0 = max(len(n) for n in names + ["name"])
    out.append(head[0].ljust(w0) + "".join(h.rjust(5) for h in head[1:]))
    for n in names:
        out.append(n.ljust(w0) + "".join(str(res["threads"][ph][st]["names"].get(n, "-")).rjust(5)
                                         for ph, st in cols))
    legend = {}
    for i, (ph, st) in enumerate(cols):
        legend.setdefault(ph, []).append(f"{i + 1}{st}")
    out.append("columns: " + "; ".join(f"{', '.join(c)} = {ph}" for ph, c in legend.items()))

    rounds = res["idleCpu"]
    if rounds:
        keys = list(rounds[0]["cpu"])
        out += ["", f"Idle CPU, connected, % of one core ({len(rounds)} rounds of {res['seconds']:g} s"
                    + (f", stations pinned to core {res['pinnedTo']}" if "pinnedTo" in res else "") + ")",
                f"{'what':<16}{'min':>7}{'median':>8}{'max':>7}   rounds"]
        for k in keys:
            v = [rd["cpu"][k] for rd in rounds]
            out.append(f"{k:<16}{min(v):>7.2f}{statistics.median(v):>8.2f}{max(v):>7.2f}   {v}")
        out.append("load average (1 min) before/after each round: "
                   + ", ".join(f"{rd['loadBefore'][0]:.1f}/{rd['loadAfter'][0]:.1f}" for rd in rounds)
                   + f" on {res['cores']} cores")
        for st in ("A process", "B process"):
            per = collections.defaultdict(list)
            for rd in rounds:
                for n, v in rd["byThread"].get(st, {}).items():
                    per[n].append(v)
            out.append(f"{st} by thread name, median %: "
                       + ", ".join(f"{n} {statistics.median(v + [0] * (len(rounds) - len(v))):.2f}"
                                   for n, v in sorted(per.items(), key=lambda kv: -statistics.median(kv[1]))))
        for st in ("A", "B"):
            per = by_label(res, st, [rd["byTid"].get(f"{st} process", {}) for rd in rounds])
            if per:
                out.append(f"{st} process by thread (gdb's names), median %: " + per)
    if res.get("overCpu"):
        out += ["", f"CPU during the overs ({OVER_CPU_S:g} s in the middle of each), % of one core"]
        for ph, g in res["overCpu"].items():
            t, li = g["talker"], g["listener"]
            out.append(f"  {ph}: {t} talking {g['cpu'][t + ' process']}, {li} listening {g['cpu'][li + ' process']}")
            for st, role_ in ((t, "talking"), (li, "listening")):
                per = by_label(res, st, [g["byTid"].get(f"{st} process", {})])
                if per:
                    out.append(f"    {st} {role_} by thread: " + per)
    if res.get("who"):
        out += ["", "Threads by origin (gdb backtraces: a thread with a frame in the program's own code is "
                    "the program's; the others by the library they start in)"]
        cols = [(ph, st) for ph, by in res["who"].items() for st, th in by.items() if th]
        kinds = list(dict.fromkeys(k for ph, st in cols for _, _, k, _ in res["who"][ph][st]))
        out.append("origin".ljust(22) + "".join(f"{i + 1}{st}".rjust(5) for i, (ph, st) in enumerate(cols)))
        for k in kinds:
            out.append(k.ljust(22) + "".join(str(sum(1 for th in res["who"][ph][st] if th[2] == k) or "-").rjust(5)
                                             for ph, st in cols))
        out.append("columns as above")
        out += ["", "The program's own threads (the frame that says what each is for)"]
        labels = list(dict.fromkeys(lab for ph, st in cols for _, _, k, lab in res["who"][ph][st] if k == "program"))
        w = max(len(lab) for lab in labels) if labels else 10
        out.append("thread".ljust(w) + "".join(f"{i + 1}{st}".rjust(5) for i, (ph, st) in enumerate(cols)))
        for lab in labels:
            out.append(lab.ljust(w) + "".join(str(sum(1 for th in res["who"][ph][st] if th[3] == lab) or "-").rjust(5)
                                              for ph, st in cols))
    return "\n".join(out)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(SRC, "build"))
    p.add_argument("--seconds", type=float, default=30, help="length of each idle CPU round")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--pin", type=int, help="pin both stations to this core")
    p.add_argument("--no-who", dest="who", action="store_false",
                   help="do not name the threads from gdb backtraces (done when gdb is installed)")
    p.add_argument("--lines-only", action="store_true", help="only the lines and files, no run")
    p.add_argument("--json", help="where the results go (default artifacts/structure/results.json)")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    args.who = args.who and shutil.which("gdb") is not None

    lf = lines_and_files(SRC)
    res = {"lines": lf}
    status = 0
    if not args.lines_only:
        for need in ("app/orvalink", "tools/orvalink-reflector"):
            if not os.access(os.path.join(args.build, need), os.X_OK):
                print(f"{os.path.join(args.build, need)} is missing: build the tree first", file=sys.stderr)
                return 2

        def give_up(signum, _frame):
            raise Failure(f"stopped by signal {signum}")
        signal.signal(signal.SIGTERM, give_up)
        signal.signal(signal.SIGINT, give_up)
        run = Run(args)
        run.res["seconds"] = args.seconds
        try:
            run.run()
        except Failure as e:
            print(f"FAIL: {e} (logs in {run.r.artifacts})", file=sys.stderr)
            status = 1
        finally:
            for sig in (signal.SIGTERM, signal.SIGINT):
                signal.signal(sig, signal.SIG_IGN)
            run.r.close()
        res |= run.res
    git = subprocess.run(["git", "-C", SRC, "log", "-1", "--format=%h %s"], capture_output=True, text=True)
    res["commit"] = git.stdout.strip()
    out = args.json or os.path.join(SRC, "artifacts", "structure", "results.json")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "w") as f:
        json.dump(res, f, indent=1)
    print(f"tree: {SRC} at {res['commit']}; build: {args.build}")
    if res.get("threads"):
        print(runtime_tables(res))
        print()
    print(lines_table(lf))
    return status


if __name__ == "__main__":
    sys.exit(main())
