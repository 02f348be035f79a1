#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The orvalink developers

"""End-to-end: two real stations talk through a local reflector.

  e2e_test.py ORVALINK REFLECTOR [WM_DELETE] [--artifacts DIR]

Station A (protocol v2, Q0AAA) and station B (v3, Q0BBB) run in real windows under one
Xvfb display, each with its own configuration file, activity log, microphone and
speakers on a private PipeWire server. A spoken sentence goes into A's microphone while
Space is held in A's window; B's speakers must play it (cross-correlation with the
source), B's log must name A as the talker and A's log its own transmission. Then the
reflector is restarted on the same port: both stations must log the outage, reconnect
by themselves and carry an over the other way, through a network that delays each voice
datagram by up to 30 ms and loses 1 % of them. Then the sound server restarts with the
same devices: without being restarted, both stations must carry an over each way again.
Finally both windows are closed and both programs must end with status 0. Screenshots,
recordings and logs go to DIR
(default: artifacts/e2e in the source tree).
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import audiocheck  # noqa: E402
import rig as rigmod  # noqa: E402
from rig import Failure, wait_until  # noqa: E402

# Window-relative places in the 420 x 480 main view: the centre of the push-to-talk
# button, the band of the connection state (left of the gear) and the band of the detail
# line (between the protocol line and the button).
PTT = (210, 273)
METER = (62, 241)  # the left end of the level meter's track (above the button)
STATUS = (0, 26, 340, 30)
DETAIL = (0, 180, 420, 56)
RED, GREEN = (0x9B, 0x22, 0x26), (0x2D, 0x6A, 0x4F)

# A sentence counts as heard when three quarters of its voiced 250 ms pieces correlate
# with the recording at 0.6 or more. Measured here: 0.98-0.99 for the sentence itself
# (Opus at 16 kHz keeps the waveform), a median of 0.1-0.2 (single pieces up to 0.5) for
# another sentence in the same voice. Short pieces keep a delay that shifts by half a
# sound-server period or a whole one during the over (measured: steps of 10-20 ms) from
# spoiling a piece.
MIN_PEAK, MIN_SHARE = 0.6, 0.75
SILENT_DBFS = -60.0  # the talker's own speakers while its voice is sent
HEARD_DBFS = -45.0  # the listener's speakers: the sentence arrives at about -24 dBFS


def capture(shot, x, y, w, h, fmt):
    return subprocess.run(["convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", fmt + ":-"],
                          check=True, capture_output=True, timeout=20).stdout


def pixel(shot, origin, at):
    return tuple(capture(shot, origin[0] + at[0], origin[1] + at[1], 1, 1, "rgb")[:3])


def near(c, want, tol=24):
    return all(abs(a - b) <= tol for a, b in zip(c, want))


def band(shot, origin, rect):
    x, y, w, h = rect
    return capture(shot, origin[0] + x, origin[1] + y, w, h, "gray")


def differing(a, b):
    """Pixels that differ by more than a little anti-aliasing noise."""
    return sum(abs(p - q) > 40 for p, q in zip(a, b)) + abs(len(a) - len(b))


class E2E:
    def __init__(self, args):
        self.r = rigmod.Rig(args.orvalink, args.reflector, args.wm_delete, args.artifacts)
        self.art = args.artifacts

    def say(self, text):
        print(text, flush=True)

    def run(self):
        r = self.r
        r.start_display()
        r.start_sound(["A", "B"])
        port = r.start_reflector()
        self.say(f"display {r.display}, reflector on 127.0.0.1:{port}")
        if not r.wm_delete:
            self.say("note: no WM_DELETE_WINDOW helper; the windows are closed with SIGTERM instead")

        a = r.station("A", "Q0AAA", "v2").start()
        b = r.station("B", "Q0BBB", "v3").start()
        a.find_window()
        b.find_window()
        r.xdotool("windowmove", b.window, "440", "0")
        a.wait_log("connected")
        b.wait_log("connected")
        self.check_routing([a, b])
        time.sleep(0.4)  # the page polls every 100 ms
        idle = r.screenshot("1-connected.png")
        self.origins = {st.name: r.geometry(st.window)[:2] for st in (a, b)}
        self.idle_detail = {st.name: band(idle, self.origins[st.name], DETAIL) for st in (a, b)}
        connected = {st.name: band(idle, self.origins[st.name], STATUS) for st in (a, b)}
        self.say("both stations connected (A v2, B v3)")

        d = self.art
        long = rigmod.speech(os.path.join(d, "sentence-a.wav"),
                             "The quick brown fox jumps over the lazy dog near the river bank.")
        short = rigmod.speech(os.path.join(d, "sentence-b.wav"), "Roger, five by nine, over.")
        decoy = rigmod.speech(os.path.join(d, "decoy.wav"), "Seven large ships sailed past the harbour lights.")

        self.over(a, b, long, decoy, "2-over-a-to-b.png")

        # ---- the reflector goes away and comes back on the same port ----
        downs = {st.name: st.count("disconnected") for st in (a, b)}
        ups = {st.name: st.count("connected") for st in (a, b)}
        r.stop_reflector()
        for st in (a, b):
            st.wait_log("disconnected", downs[st.name] + 1, timeout=30)
        time.sleep(0.4)
        down = r.screenshot("3-disconnected.png")
        for st in (a, b):
            if differing(band(down, self.origins[st.name], STATUS), connected[st.name]) < 50:
                raise Failure(f"station {st.name}'s window still shows the connection as it was while connected")
        self.say("reflector stopped: both stations logged the outage and show it")
        # It comes back with the voice to each station delayed by 0-30 ms (so datagrams
        # overtake each other) and 1 % lost: the over after the reconnection must still
        # be heard.
        r.start_reflector(["--jitter", "30", "--loss", "0.01", "--seed", "14"])
        if r.port != port:
            raise Failure(f"the reflector came back on port {r.port}, not {port}")
        for st in (a, b):
            st.wait_log("connected", ups[st.name] + 1, timeout=40)
        self.say("reflector back: both stations reconnected by themselves")
        time.sleep(0.4)
        back = r.screenshot("4-reconnected.png")
        for st in (a, b):
            if differing(band(back, self.origins[st.name], STATUS), connected[st.name]) > 20:
                raise Failure(f"station {st.name}'s window does not show the connection as before the outage")

        self.over(b, a, short, decoy, "5-over-b-to-a.png")

        # ---- the sound server restarts under the connected stations ----
        ups = {st.name: st.count("connected") for st in (a, b)}
        r.restart_sound(["A", "B"])
        self.check_routing([a, b])
        self.say("sound server restarted: both stations' streams are back on their own devices")
        self.over(a, b, short, decoy, "6-over-a-to-b-after-sound-restart.png")
        self.over(b, a, short, decoy, "7-over-b-to-a-after-sound-restart.png")
        for st in (a, b):
            if st.count("connected") != ups[st.name]:
                raise Failure(f"station {st.name}'s session was touched by the sound-server restart")

        # ---- close both windows ----
        for st in (a, b):
            status = st.close()
            if status != 0:
                raise Failure(f"station {st.name} ended with status {status}")
        how = "WM_DELETE_WINDOW" if r.wm_delete else "SIGTERM"
        self.say(f"both windows closed ({how}); both programs ended with status 0")
        r.stop_reflector()

    def check_routing(self, stations):
        """Each station's capture stream takes its own microphone and its playback stream
        feeds its own speakers (the streams are told apart by their process id)."""
        def routed():
            return all(self.r.streams_of(st.proc.pid) == {"capture": {st.mic}, "playback": {st.speaker}}
                       for st in stations)
        try:
            wait_until("each station's audio streams on its own devices", 15, routed, 0.2)
        except Failure:
            got = {st.name: self.r.streams_of(st.proc.pid) for st in stations}
            raise Failure(f"the stations' audio streams are not on their own devices: {got}")

    def over(self, talker, listener, sentence, decoy, shot_name):
        r = self.r
        tag = f"{talker.name}-to-{listener.name}"
        sent0 = talker.count(r"sending for \d+ seconds\.")
        heard0 = listener.count(rf"{talker.callsign} talked for \d+ seconds\.")
        heard_rec = r.record(f"heard-{tag}.wav", listener.speaker)
        own_rec = r.record(f"own-speaker-{tag}.wav", talker.speaker)
        r.wait_recording(listener.speaker)
        r.wait_recording(talker.speaker)
        own_started = time.monotonic()

        r.xdotool("windowfocus", "--sync", talker.window)
        r.xdotool("keydown", "space")
        held = time.monotonic()
        origin = self.origins[talker.name]
        shot = os.path.join(r.tmp, "ptt.png")

        def shows_transmitting():
            subprocess.run(["import", "-window", "root", shot], env=r.x_env(), check=True, timeout=20)
            return near(pixel(shot, origin, PTT), RED)
        try:
            wait_until(f"station {talker.name}'s button to show the transmission", 10, shows_transmitting, 0.1)
            # The over starts when the channel is free: right after another over the
            # press may wait for the room to clear.
            held = time.monotonic()
            play = r.play(sentence, talker.micfeed)
            voice_started = time.monotonic()
            time.sleep(1.5)
            during = r.screenshot(shot_name)

            # The listener's level meter follows the voice: the bar starts at the track's
            # left end (it may be short a moment between words).
            def meter_moves():
                subprocess.run(["import", "-window", "root", shot], env=r.x_env(), check=True, timeout=20)
                return near(pixel(shot, self.origins[listener.name], METER), GREEN)
            wait_until(f"station {listener.name}'s level meter to show the voice", 3, meter_moves, 0.1)
            play.wait(30)
            time.sleep(0.6)
        finally:
            r.xdotool("keyup", "space")
        released = time.monotonic()
        hold = released - held

        sending = rf"sending for (\d+) seconds\."
        talked = rf"{talker.callsign} talked for (\d+) seconds\."
        talker.wait_log(sending, sent0 + 1, timeout=15)
        listener.wait_log(talked, heard0 + 1, timeout=15)
        time.sleep(0.5)  # the tail of the over drains from the listener's speakers
        r.stop_recording(heard_rec)
        r.stop_recording(own_rec)

        n_sent = int(re.fullmatch(sending, rigmod.log_lines(talker.log, sending)[-1])[1])
        n_heard = int(re.fullmatch(talked, rigmod.log_lines(listener.log, talked)[-1])[1])
        if abs(n_sent - hold) > 1.5:
            raise Failure(f"{talker.name} logged sending for {n_sent} s but Space was held {hold:.1f} s")
        if not hold - 2.5 <= n_heard <= hold + 2:
            raise Failure(f"{listener.name} logged {talker.callsign} talking {n_heard} s; Space was held {hold:.1f} s")
        if talker.count(rf"{talker.callsign} talked for \d+ seconds\."):
            raise Failure(f"station {talker.name} logged itself as a remote talker")

        # The windows during the over: the talker's button is red, the listener's green,
        # and the listener's detail line shows the same callsign as the talker's (which
        # shows its own while transmitting), no longer "Idle".
        lo = self.origins[listener.name]
        if not near(pixel(during, lo, PTT), GREEN):
            raise Failure(f"station {listener.name}'s button is not in its idle colour during the over")
        if not near(pixel(during, origin, PTT), RED):
            raise Failure(f"station {talker.name}'s button does not show the transmission")
        # The listener's detail line shows the talker's callsign and the talker's own reads
        # "Transmitting", each with the over's timer.
        band_l, band_t = band(during, lo, DETAIL), band(during, origin, DETAIL)
        if differing(band_l, band_t) < 50:
            raise Failure(f"station {listener.name}'s detail line shows the same as {talker.name}'s "
                          f"({differing(band_l, band_t)} pixels differ)")
        if differing(band_l, self.idle_detail[listener.name]) < 50:
            raise Failure(f"station {listener.name}'s detail line did not change during the over")
        if differing(band_t, self.idle_detail[talker.name]) < 50:
            raise Failure(f"station {talker.name}'s detail line did not change during its over")

        heard = self.match(heard_rec.path, sentence, decoy)
        # The talker's own speakers from its voice's start to the release: its own voice
        # must not come back. (Before that, the courtesy tones of the previous over's end
        # or of a press refused while the channel was busy may sound.)
        rate, own_x = audiocheck.read_mono(own_rec.path)
        own = audiocheck.rms_dbfs(own_x[int((voice_started - own_started + 0.2) * rate):
                                        int((released - own_started) * rate)])
        if own > SILENT_DBFS:
            raise Failure(f"station {talker.name}'s own speakers played {own} dBFS during its over")
        self.say(f"over {tag}: held {hold:.1f} s; {talker.name} logged sending for {n_sent} s, "
                 f"{listener.name} logged {talker.callsign} talked for {n_heard} s; heard at "
                 f"{heard['recordingRmsDbfs']} dBFS, {heard['share']:.0%} of {heard['pieces']} pieces match "
                 f"(median peak {heard['medianPeak']}, decoy {heard['decoy']['medianPeak']}); "
                 f"talker's own speakers {own} dBFS")

    def match(self, rec, src, decoy):
        out, failures = audiocheck.heard(rec, src, decoy, MIN_PEAK, MIN_SHARE, HEARD_DBFS)
        if failures:
            raise Failure(f"{rec}: " + "; ".join(failures) + f" ({out})")
        return out


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("orvalink")
    p.add_argument("reflector")
    p.add_argument("wm_delete", nargs="?")
    p.add_argument("--artifacts", default=os.path.join(rigmod.SRC, "artifacts", "e2e"))
    p.add_argument("--timeout", type=int, default=170, help="seconds for the whole test")
    args = p.parse_args()
    for tool in ("Xvfb", "xdotool", "import", "convert", "espeak-ng", "sox", "pw-play", "pw-record"):
        if not any(os.access(os.path.join(d, tool), os.X_OK) for d in os.environ["PATH"].split(":")):
            print(f"FAIL: {tool} is not installed", file=sys.stderr)
            return 1

    def give_up(signum, _frame):
        raise Failure("timed out" if signum == signal.SIGALRM else f"stopped by signal {signum}")
    signal.signal(signal.SIGALRM, give_up)
    signal.signal(signal.SIGTERM, give_up)
    signal.signal(signal.SIGINT, give_up)
    signal.alarm(args.timeout)

    t = E2E(args)
    started = time.monotonic()
    try:
        t.run()
    except Failure as e:
        try:
            t.r.screenshot("failure.png")
        except Exception:
            pass
        print(f"FAIL: {e} (logs in {args.artifacts})", file=sys.stderr)
        return 1
    finally:
        signal.alarm(0)
        for sig in (signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, signal.SIG_IGN)  # let the clean-up finish
        t.r.close()
    print(f"ok: two stations talked both ways through a restarted reflector in {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
