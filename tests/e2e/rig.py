# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

"""A private test bench for whole stations: an X server, a sound server with one
microphone and one pair of speakers per station, a local reflector, and the stations
themselves in real windows, driven with xdotool like a person would.

Used by e2e_test.py and bench/e2e_bench.py. Every process it starts runs in a process
group of its own and is stopped by close(), also when a check fails half-way.

Per-station sound devices: the station opens a capture and a playback stream on the
PipeWire server. Each station gets its own HOME whose PipeWire client configuration
points its capture stream at its own microphone and its playback stream at its own
speaker (stream rules matched on the stream's media category), so two processes on one
sound server use different devices. (PIPEWIRE_NODE or PIPEWIRE_PROPS would name one
node for both directions.)
"""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Failure(Exception):
    pass


def wait_until(what, timeout, check, step=0.05):
    """Retries check() until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


def log_lines(path, pattern):
    """Messages (the text after the timestamp) of the activity log that match pattern."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    msgs = [ln.split(" ", 1)[1] if " " in ln else ln for ln in lines]
    return [m for m in msgs if re.fullmatch(pattern, m)]


class Station:
    """One orvalink process with its configuration, log, devices and window."""

    def __init__(self, rig, name, callsign, protocol, talk_group):
        self.rig, self.name, self.callsign, self.protocol = rig, name, callsign, protocol
        self.dir = os.path.join(rig.tmp, "station" + name)
        self.home = os.path.join(self.dir, "home")
        self.runtime = os.path.join(self.dir, "run")
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)
        self.config = os.path.join(self.dir, "orvalink.json")
        self.log = os.path.join(self.dir, "activity.log")
        self.speaker, self.mic, self.micfeed = f"station{name}-speaker", f"station{name}-mic", f"station{name}-micfeed"
        cfg = {"host": "127.0.0.1", "port": rig.port, "callsign": callsign, "authKey": rig.key,
               "talkGroup": talk_group, "protocol": protocol,
               "certificateDir": os.path.join(self.dir, "certs"),
               "enableLogging": True, "logFile": self.log}
        fd = os.open(self.config, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(cfg, f)
        conf = os.path.join(self.home, ".config", "pipewire", "client.conf.d")
        os.makedirs(conf)
        with open(os.path.join(conf, "station.conf"), "w") as f:
            f.write("stream.rules = [\n"
                    f'  {{ matches = [ {{ media.category = "Capture" }} ] '
                    f'actions = {{ update-props = {{ target.object = "{self.mic}" }} }} }}\n'
                    f'  {{ matches = [ {{ media.category = "Playback" }} ] '
                    f'actions = {{ update-props = {{ target.object = "{self.speaker}" }} }} }}\n'
                    "]\n")
        self.proc = None
        self.window = None
        self.started = None

    def env(self, extra=None):
        e = dict(os.environ)
        for k in ("DBUS_SESSION_BUS_ADDRESS", "PIPEWIRE_NODE", "PIPEWIRE_PROPS", "PIPEWIRE_REMOTE",
                  "PULSE_SERVER", "WAYLAND_DISPLAY", "XDG_STATE_HOME"):
            e.pop(k, None)
        # A runtime directory of its own holds no session bus, so neither GTK nor the web
        # view starts accessibility services; the sound server is found through
        # PIPEWIRE_RUNTIME_DIR.
        e.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime, PIPEWIRE_RUNTIME_DIR=self.rig.sound_run,
                 DISPLAY=self.rig.display, NO_AT_BRIDGE="1")
        e.update(extra or {})
        return e

    def start(self, env=None):
        self.started = time.monotonic()
        self.proc = self.rig.spawn("orvalink" + self.name, [self.rig.orvalink, "-c", self.config], self.env(env))
        return self

    def find_window(self, timeout=30):
        # Polled rather than xdotool's --sync: while GTK and the web view create and drop
        # helper windows at start-up, a search can die of a BadWindow error. The title
        # carries the state after "orvalink".
        def search():
            self.check_alive()
            r = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.proc.pid),
                                "--name", "^orvalink( |$)"], env=self.rig.x_env(), capture_output=True, text=True,
                               timeout=10)
            return r.returncode == 0 and r.stdout.split()
        self.window = wait_until(f"station {self.name}'s window", timeout, search, 0.1)[0]
        return self.window

    def count(self, pattern):
        return len(log_lines(self.log, pattern))

    def wait_log(self, pattern, at_least=1, timeout=30):
        wait_until(f"{at_least} x '{pattern}' in station {self.name}'s log", timeout,
                   lambda: self.count(pattern) >= at_least or self.check_alive())

    def check_alive(self):
        if self.proc.poll() is not None:
            raise Failure(f"station {self.name} ended early with status {self.proc.returncode}")
        return False

    def close(self, timeout=15):
        """Closes the window the way a window manager does and returns the exit status."""
        if self.rig.wm_delete:
            subprocess.run([self.rig.wm_delete, self.window], env=self.rig.x_env(), check=True, timeout=10)
        else:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"station {self.name} did not end within {timeout} s of closing its window")


class Rig:
    def __init__(self, orvalink, reflector, wm_delete=None, artifacts=None, key="SECRET"):
        self.orvalink, self.reflector_bin = os.path.abspath(orvalink), os.path.abspath(reflector)
        self.wm_delete = wm_delete if wm_delete and os.access(wm_delete, os.X_OK) else None
        self.artifacts = artifacts
        if artifacts:
            shutil.rmtree(artifacts, ignore_errors=True)
            os.makedirs(artifacts)
        self.tmp = tempfile.mkdtemp(prefix="orvalink-e2e.")
        self.key = key
        self.procs = []  # (name, Popen), in start order
        self.sound_dir = None
        self.sound_env = {}
        self.sound_run = None
        self.display = None
        self.port = 0
        self.reflector = None
        self.stations = []

    # ---- processes ----
    def spawn(self, name, argv, env=None, stdin=subprocess.DEVNULL):
        log = open(os.path.join(self.tmp, name + ".out"), "ab")
        p = subprocess.Popen(argv, env=env, stdin=stdin, stdout=log, stderr=subprocess.STDOUT,
                             start_new_session=True)
        log.close()
        self.procs.append((name, p))
        return p

    def stop(self, p, sig=signal.SIGTERM, timeout=5):
        """Ends one started process group; returns the process's exit status."""
        if p.poll() is None:
            try:
                os.killpg(p.pid, sig)
            except ProcessLookupError:
                pass
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        return p.returncode

    def close(self):
        for _, p in reversed(self.procs):
            if p.poll() is None:
                self.stop(p, timeout=3)
        # Stragglers of the stations' groups (web view processes) once the leaders are gone.
        for _, p in self.procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        if self.sound_dir:
            subprocess.run(["bash", os.path.join(SRC, "tools", "soundserver.sh"), "stop", self.sound_dir],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        self.keep_logs()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def keep_logs(self):
        if not self.artifacts:
            return
        for name in os.listdir(self.tmp):
            if name.endswith(".out"):
                shutil.copy(os.path.join(self.tmp, name), os.path.join(self.artifacts, name[:-4] + ".log"))
        for st in self.stations:
            if os.path.exists(st.log):
                shutil.copy(st.log, os.path.join(self.artifacts, f"station{st.name}-activity.log"))
        if self.sound_dir:
            for name in ("pipewire.log", "wireplumber.log"):
                path = os.path.join(self.sound_dir, name)
                if os.path.exists(path):
                    shutil.copy(path, os.path.join(self.artifacts, "sound-" + name))

    @staticmethod
    def tree(root):
        children = {}
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open(f"/proc/{d}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(d))
        out = [root]
        for pid in out:
            out.extend(children.get(pid, []))
        return out

    # ---- X server ----
    def start_display(self):
        r, w = os.pipe()
        p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"],
                             pass_fds=(w,), stdin=subprocess.DEVNULL,
                             stdout=open(os.path.join(self.tmp, "xvfb.out"), "ab"), stderr=subprocess.STDOUT,
                             start_new_session=True)
        os.close(w)
        self.procs.append(("xvfb", p))
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number.isdigit():
            raise Failure("Xvfb did not start")
        self.display = ":" + number
        return self.display

    def x_env(self):
        e = dict(os.environ, DISPLAY=self.display)
        e.pop("WAYLAND_DISPLAY", None)
        return e

    def xdotool(self, *args, timeout=10):
        r = subprocess.run(["timeout", str(timeout), "xdotool", *args], env=self.x_env(),
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise Failure(f"xdotool {' '.join(args)} failed: {r.stderr.strip() or r.returncode}")
        return r.stdout

    def screenshot(self, name):
        path = os.path.join(self.artifacts or self.tmp, name)
        subprocess.run(["import", "-window", "root", path], env=self.x_env(), check=True, timeout=20)
        return path

    def geometry(self, window):
        out = self.xdotool("getwindowgeometry", "--shell", window)
        g = dict(line.split("=", 1) for line in out.split())
        return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    # ---- sound server ----
    def start_sound(self, names):
        self.sound_dir = os.path.join(self.tmp, "sound")
        r = subprocess.run(["bash", os.path.join(SRC, "tools", "soundserver.sh"), "start", self.sound_dir,
                            f"owner={os.getpid()}"], capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise Failure("the sound server did not start: " + r.stderr.strip())
        for line in r.stdout.splitlines():
            m = re.fullmatch(r"export (\w+)=(.*)", line.strip())
            if m:
                self.sound_env[m[1]] = m[2]
        self.sound_run = self.sound_env["XDG_RUNTIME_DIR"]
        for n in names:
            self.pw("pw-cli", "create-node", "adapter",
                    f"{{ factory.name=support.null-audio-sink node.name=station{n}-speaker "
                    f"node.description=station{n}-speaker media.class=Audio/Sink object.linger=true "
                    "audio.position=[MONO] }")
            self.spawn(f"micloop{n}", ["pw-loopback", "-m", "[ MONO ]",
                                       f"--capture-props=media.class=Audio/Sink node.name=station{n}-micfeed "
                                       f"node.description=station{n}-micfeed audio.position=[MONO]",
                                       f"--playback-props=media.class=Audio/Source node.name=station{n}-mic "
                                       f"node.description=station{n}-mic audio.position=[MONO]"],
                       self.pw_env())
        want = [f"station{n}-{port}" for n in names
                for port in ("speaker:playback_MONO", "micfeed:playback_MONO", "mic:capture_MONO")]
        wait_until("the stations' sound devices", 10, lambda: all(w in self.pw("pw-link", "-io") for w in want))

    def restart_sound(self, names):
        """Stops the sound server and starts it again in the same runtime directory with
        the same devices, as a desktop's server restarts after an update or a crash."""
        for name, p in self.procs:
            if name.startswith("micloop") and p.poll() is None:
                self.stop(p)
        subprocess.run(["bash", os.path.join(SRC, "tools", "soundserver.sh"), "stop", self.sound_dir],
                       capture_output=True, timeout=30)
        self.start_sound(names)

    def pw_env(self):
        e = dict(os.environ)
        e.update(self.sound_env)
        return e

    def pw(self, *argv):
        r = subprocess.run(list(argv), env=self.pw_env(), capture_output=True, text=True, timeout=20)
        if r.returncode != 0:
            raise Failure(f"{' '.join(argv)} failed: {r.stderr.strip()}")
        return r.stdout

    def links(self):
        """{port: set of linked ports} from pw-link -l."""
        out, links, port = self.pw("pw-link", "-l"), {}, None
        for line in out.splitlines():
            m = re.match(r"\s+\|(?:<-|->)\s*(.+)", line)
            if m and port:
                links[port].add(m[1].strip())
            elif line.strip():
                port = line.strip()
                links.setdefault(port, set())
        return links

    def streams_of(self, pid):
        """{"capture": source node names, "playback": sink node names} that the audio
        streams of process pid are linked to (from pw-dump)."""
        objs = json.loads(self.pw("pw-dump"))
        props = lambda kind: {o["id"]: (o.get("info") or {}).get("props", {}) for o in objs
                              if o.get("type") == "PipeWire:Interface:" + kind}
        nodes, clients = props("Node"), props("Client")
        mine = {i for i, p in nodes.items()
                if str(clients.get(p.get("client.id"), {}).get("application.process.id")) == str(pid)}
        out = {"capture": set(), "playback": set()}
        for o in objs:
            if o.get("type") != "PipeWire:Interface:Link":
                continue
            info = o.get("info") or {}
            src, dst = info.get("output-node-id"), info.get("input-node-id")
            if dst in mine:
                out["capture"].add(nodes.get(src, {}).get("node.name"))
            if src in mine:
                out["playback"].add(nodes.get(dst, {}).get("node.name"))
        return out

    def record(self, name, target, channels=1):
        """Starts pw-record on a sink's monitor; stop it with stop_recording."""
        path = os.path.join(self.artifacts or self.tmp, name)
        p = self.spawn("record-" + name, ["pw-record", "--target", target, "-P", "{ stream.capture.sink=true }",
                                          "--rate", "16000", "--channels", str(channels), "--format", "s16", path],
                       self.pw_env())
        p.path = path
        return p

    def wait_recording(self, target, timeout=10):
        mon = [f"{target}:monitor_MONO", f"{target}:monitor_FL"]
        wait_until(f"a recording of {target}", timeout,
                   lambda: any(self.links().get(m) for m in mon))

    def stop_recording(self, p):
        self.stop(p, signal.SIGINT)
        return p.path

    def play(self, wav, target):
        """Starts playing a file into a sink; wait() on the result for the end."""
        p = self.spawn("play-" + target, ["pw-play", "--target", target, wav], self.pw_env())
        return p

    # ---- reflector ----
    def start_reflector(self, extra=()):
        """Starts the reflector on the rig's port (a free one the first time); extra
        arguments go to it as well (e.g. network conditions)."""
        keyfile = os.path.join(self.tmp, "reflector.keys")
        if not os.path.exists(keyfile):
            fd = os.open(keyfile, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(self.key + "\n")
        out = os.path.join(self.tmp, "reflector.out")
        start = os.path.getsize(out) if os.path.exists(out) else 0
        self.reflector = self.spawn("reflector", [self.reflector_bin, "--listen", f"127.0.0.1:{self.port}",
                                                  "--key-file", keyfile, "--ca-dir", os.path.join(self.tmp, "ca"),
                                                  "--echo", "0", *extra])

        def listening():
            if self.reflector.poll() is not None:
                raise Failure(f"the reflector ended with status {self.reflector.returncode}")
            with open(out, errors="replace") as f:
                f.seek(start)
                m = re.search(r"listening on 127\.0\.0\.1:(\d+)", f.read())
            return m and int(m[1])

        self.port = wait_until("the reflector", 15, listening)
        return self.port

    def stop_reflector(self):
        status = self.stop(self.reflector)
        if status != 0:
            raise Failure(f"the reflector ended with status {status}")

    # ---- stations ----
    def station(self, name, callsign, protocol, talk_group=91):
        st = Station(self, name, callsign, protocol, talk_group)
        self.stations.append(st)
        return st


def speech(path, text, rate=16000):
    """A spoken sentence as a 16 kHz mono 16-bit WAV."""
    raw = path + ".raw.wav"
    subprocess.run(["espeak-ng", "-v", "en", "-s", "150", "-w", raw, text], check=True, timeout=30)
    subprocess.run(["sox", raw, "-r", str(rate), "-c", "1", "-b", "16", path, "norm", "-3"], check=True, timeout=30)
    os.remove(raw)
    return path
