// Station window: polls the station's snapshot, redraws the main view from it, turns
// pointer and key input into push-to-talk calls, and shows the configuration form when
// the station says it is open, fitting the window to the form while it is shown.
//
// Contract with the desktop shell. Before this script runs, the shell defines one global:
//
//   window.orvalink = {
//     App: {                       // the bound station operations; each returns a Promise
//       State(),                   // -> {connection, detail, callsign, talkGroup, protocol,
//                                  //     talker, transmitting, needsConfig, configOpen,
//                                  //     elapsed (s, -1 untimed), busy, micLevel, rxLevel
//                                  //     (peaks 0..32767), heard: [{callsign, ago, seconds, own,
//                                  //     id, replay (its sound is kept), playing}]}
//       HoldButton(), ReleaseButton(), HoldSpace(), ReleaseSpace(),
//       Config(),                  // -> {open, needsConfig, error, form}
//       OpenConfig(),
//       Save(form),                // form: {host, port, callsign, authKey, talkGroup,
//                                  //        protocol, certificateDir, enableLogging, logFile,
//                                  //        inputDevice, outputDevice, micGain, speakerVolume,
//                                  //        pttKey, pttMode, recordDir, recordMaxMB};
//                                  // rejects with the error's text
//       CancelConfig(),
//       Devices(),                 // -> {microphones: [{name, description}], speakers: [...],
//                                  //     key: {available, note}}
//       Replay(id),                // replays a heard entry's over, or the newest (id null);
//                                  // the same again stops it; -> whether one plays
//     },
//     Window: {
//       getSize(),                 // -> Promise<{w, h}>
//       setSize(w, h),             // -> Promise (settles once applied) or undefined
//     },
//   };
//
// Without window.orvalink.App the page stays passive; without both Window operations it
// never resizes the window.
(function () {
  'use strict';

  const byId = (id) => document.getElementById(id);
  const el = {
    connection: byId('connection'),
    gear: byId('gear'),
    callsign: byId('callsign'),
    talkgroup: byId('talkgroup'),
    protocol: byId('protocol'),
    detail: byId('detail'),
    ptt: byId('ptt'),
    levels: byId('levels'),
    meter: byId('meter'),
    meterBar: byId('meter-bar'),
    meterLabel: byId('meter-label'),
    heard: byId('heard'),
    heardEmpty: byId('heard-empty'),
    announce: byId('announce'),
    config: byId('config'),
    form: byId('config-form'),
    error: byId('config-error'),
    host: byId('host'),
    port: byId('port'),
    callsignField: byId('callsign-field'),
    authKey: byId('authKey'),
    authToggle: byId('auth-toggle'),
    talkGroup: byId('talkGroup'),
    protocolField: byId('protocol-field'),
    certificateDir: byId('certificateDir'),
    enableLogging: byId('enableLogging'),
    logFile: byId('logFile'),
    inputDevice: byId('inputDevice'),
    outputDevice: byId('outputDevice'),
    micGain: byId('micGain'),
    micGainValue: byId('micGain-value'),
    speakerVolume: byId('speakerVolume'),
    speakerVolumeValue: byId('speakerVolume-value'),
    pttKey: byId('pttKey'),
    pttMode: byId('pttMode'),
    keyNote: byId('key-note'),
    recordDir: byId('recordDir'),
    recordMaxMB: byId('recordMaxMB'),
    cancel: byId('cancel'),
  };

  let savedSize = null;
  let configLoading = false;
  let sizeToken = 0;
  let spaceHeld = false;

  function bound() {
    const shell = window.orvalink;
    return shell && shell.App ? shell.App : null;
  }

  function windowOps() {
    const shell = window.orvalink;
    const w = shell && shell.Window;
    if (!w || typeof w.getSize !== 'function' || typeof w.setSize !== 'function') return null;
    return w;
  }

  // Calls a bound operation; the answer is always a Promise (rejected when the bound
  // object or the operation is missing, or when it throws).
  function call(name, ...args) {
    const app = bound();
    if (!app || typeof app[name] !== 'function') return Promise.reject(new Error('unbound'));
    try {
      return Promise.resolve(app[name](...args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  function fire(name) {
    if (!bound()) return;
    call(name).catch(() => {});
  }

  const configVisible = () => !el.config.hidden;

  // ---- snapshot ----

  function refresh() {
    if (!bound()) return;
    call('State').then(render, () => {});
  }

  // m:ss, or h:mm:ss from an hour on.
  function clock(seconds) {
    const t = Math.max(0, Math.floor(seconds));
    const h = Math.floor(t / 3600);
    const m = Math.floor((t % 3600) / 60);
    const ss = String(t % 60).padStart(2, '0');
    return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
  }

  const timed = (s) => typeof s.elapsed === 'number' && s.elapsed >= 0;

  // The station's detail wins; else who talks, with the over's timer ("Transmitting"
  // for the station's own over); else Idle.
  function detailLine(s) {
    const detail = typeof s.detail === 'string' ? s.detail : '';
    if (detail !== '' && detail !== 'Idle') return detail;
    if (typeof s.talker === 'string' && s.talker !== '') {
      const who = s.transmitting === true ? 'Transmitting' : s.talker;
      return timed(s) ? `${who} \u00b7 ${clock(s.elapsed)}` : who;
    }
    return 'Idle';
  }

  function pttLabel(s) {
    if (s.transmitting === true) return 'Transmitting\u2026';
    if (s.busy === true) return 'Channel busy';
    return 'Push to talk';
  }

  function ago(seconds) {
    const t = Math.max(0, Math.floor(seconds));
    if (t < 60) return `${t} s ago`;
    if (t < 3600) return `${Math.floor(t / 60)} min ago`;
    return `${Math.floor(t / 3600)} h ago`;
  }

  // ---- level meter ----

  // Peaks are shown on a decibel scale from -60 dBFS to full scale; from -1 dBFS on the
  // bar is drawn as clipping.
  const kFloorDb = -60;
  const kClipDb = -1;

  function peakDb(peak) {
    if (!(peak > 0)) return kFloorDb;
    return Math.max(kFloorDb, 20 * Math.log10(Math.min(peak, 32767) / 32767));
  }

  function renderMeter(s) {
    const tx = s.transmitting === true;
    const rx = !tx && typeof s.talker === 'string' && s.talker !== '';
    const active = tx || rx || s.rxLevel > 0;
    const db = peakDb(active ? (tx ? s.micLevel : s.rxLevel) : 0);
    const state = active ? 'true' : 'false';
    if (el.levels.dataset.active !== state) el.levels.dataset.active = state;
    setText(el.meterLabel, tx ? 'Mic' : 'RX');
    const name = tx ? 'Microphone level' : 'Received level';
    if (el.meter.getAttribute('aria-label') !== name) el.meter.setAttribute('aria-label', name);
    const now = String(Math.round(db));
    if (el.meter.getAttribute('aria-valuenow') !== now) {
      el.meter.setAttribute('aria-valuenow', now);
      el.meter.setAttribute('aria-valuetext', db <= kFloorDb ? 'silent' : `${now} dB`);
    }
    const width = `${+(((db - kFloorDb) / -kFloorDb) * 100).toFixed(1)}%`;
    if (el.meterBar.style.width !== width) el.meterBar.style.width = width;
    const clip = db >= kClipDb;
    if (el.meter.classList.contains('clip') !== clip) el.meter.classList.toggle('clip', clip);
  }

  // ---- last heard ----

  let heardKey = '';

  function renderHeard(list) {
    const items = Array.isArray(list) ? list.filter((h) => h && typeof h.callsign === 'string') : [];
    const key = JSON.stringify(items.map((h) => [h.callsign, ago(h.ago), h.seconds, h.own === true, h.id,
      h.replay === true, h.playing === true]));
    if (key === heardKey) return;
    heardKey = key;
    el.heard.replaceChildren(...items.map((h) => {
      const li = document.createElement('li');
      if (h.own === true) li.classList.add('own');
      if (h.playing === true) li.classList.add('playing');
      const call = document.createElement('span');
      call.className = 'call';
      call.textContent = h.callsign;
      if (h.own === true) {
        const you = document.createElement('span');
        you.className = 'you';
        you.textContent = ' (you)';
        call.append(you);
      }
      const len = document.createElement('span');
      len.className = 'len';
      len.textContent = clock(h.seconds);
      const when = document.createElement('span');
      when.className = 'ago';
      when.textContent = ago(h.ago);
      li.append(call, len, when);
      // Received overs whose sound is kept can be played again (locally only).
      if (h.replay === true && typeof h.id === 'number') {
        const play = document.createElement('button');
        play.type = 'button';
        play.className = 'replay';
        play.dataset.id = String(h.id);
        const playing = h.playing === true;
        play.textContent = playing ? '\u25a0' : '\u25b6';
        play.setAttribute('aria-label', `${playing ? 'Stop replay of' : 'Replay'} ${h.callsign}`);
        play.setAttribute('aria-pressed', String(playing));
        li.append(play);
      }
      return li;
    }));
    el.heardEmpty.hidden = items.length > 0;
  }

  // ---- window title and announcements ----

  function titleOf(s) {
    let t = 'orvalink';
    if (typeof s.connection === 'string' && s.connection !== '') t += ` \u2014 ${s.connection}`;
    if (typeof s.talkGroup === 'number' && s.talkGroup > 0) t += ` \u2014 TG ${s.talkGroup}`;
    return t;
  }

  let spoken = null;

  // Connection and talker changes go to the live region, once each.
  function announce(s) {
    const now = {
      connection: s.connection == null ? '' : String(s.connection),
      talker: typeof s.talker === 'string' ? s.talker : '',
      tx: s.transmitting === true,
    };
    const before = spoken;
    spoken = now;
    if (!before) return;
    let msg = '';
    if (now.connection !== before.connection) {
      msg = now.connection;
      const detail = detailLine(s);
      if (now.connection === 'Disconnected' && detail !== 'Idle') msg += `: ${detail}`;
    } else if (now.tx !== before.tx || now.talker !== before.talker) {
      if (now.tx) msg = 'Transmitting';
      else if (now.talker !== '') msg = `${now.talker} is talking`;
      else msg = 'Channel free';
    }
    if (msg !== '') el.announce.textContent = msg;
  }

  // The page redraws ten times a second; writing only what changed keeps the web view
  // from laying out and painting an unchanged window every time.
  function setText(node, value) {
    if (node.textContent !== value) node.textContent = value;
  }

  function render(s) {
    if (!s || typeof s !== 'object') return;
    setText(el.connection, s.connection == null ? '' : String(s.connection));
    setText(el.callsign, s.callsign == null ? '' : String(s.callsign));
    setText(el.talkgroup, s.talkGroup == null ? '' : String(s.talkGroup));
    setText(el.protocol, s.protocol ? 'Protocol ' + s.protocol : '');
    setText(el.detail, detailLine(s));
    const down = s.transmitting === true;
    if (el.ptt.classList.contains('down') !== down) el.ptt.classList.toggle('down', down);
    const disabled = s.configOpen === true;
    if (el.ptt.disabled !== disabled) el.ptt.disabled = disabled;
    setText(el.ptt, pttLabel(s));
    const busy = !down && s.busy === true;
    if (el.ptt.classList.contains('busy') !== busy) el.ptt.classList.toggle('busy', busy);
    // Not connected: the button looks disabled, but a hold is still recorded (the station
    // starts once it is connected).
    const offline = s.connection !== 'Connected';
    if (el.ptt.classList.contains('offline') !== offline) el.ptt.classList.toggle('offline', offline);
    renderMeter(s);
    renderHeard(s.heard);
    const title = titleOf(s);
    if (document.title !== title) document.title = title;
    announce(s);
    if (s.configOpen === true && !configVisible()) openForm();
    else if (s.configOpen !== true && configVisible()) closeForm();
  }

  // ---- configuration form ----

  function text(v) {
    return v == null ? '' : String(v);
  }

  function fillForm(f) {
    el.host.value = text(f.host);
    el.port.value = f.port ? String(f.port) : '0';
    el.callsignField.value = text(f.callsign);
    el.authKey.value = text(f.authKey);
    el.talkGroup.value = f.talkGroup ? String(f.talkGroup) : '0';
    el.protocolField.value = f.protocol === 'v3' ? 'v3' : 'v2';
    el.certificateDir.value = text(f.certificateDir);
    el.enableLogging.checked = f.enableLogging === true;
    el.logFile.value = text(f.logFile);
    fillDevices(el.inputDevice, [], text(f.inputDevice));
    fillDevices(el.outputDevice, [], text(f.outputDevice));
    setLevel(el.micGain, el.micGainValue, f.micGain);
    setLevel(el.speakerVolume, el.speakerVolumeValue, f.speakerVolume);
    el.pttKey.value = text(f.pttKey);
    el.pttMode.value = f.pttMode === 'toggle' ? 'toggle' : 'hold';
    el.recordDir.value = text(f.recordDir);
    el.recordMaxMB.value = Number.isInteger(f.recordMaxMB) ? String(f.recordMaxMB) : '500';
    showKey(false);
  }

  function showKey(shown) {
    el.authKey.type = shown ? 'text' : 'password';
    el.authToggle.textContent = shown ? 'Hide' : 'Show';
    el.authToggle.setAttribute('aria-label', shown ? 'Hide auth key' : 'Show auth key');
  }

  // A device list: "Default" first, then what the sound server offers by the names the
  // desktop shows; a chosen device that is not there now stays choosable.
  function fillDevices(select, devices, chosen) {
    const options = [{ name: '', description: 'Default' }];
    for (const d of Array.isArray(devices) ? devices : []) {
      if (d && typeof d.name === 'string' && d.name !== '') {
        options.push({ name: d.name, description: typeof d.description === 'string' ? d.description : d.name });
      }
    }
    if (chosen !== '' && !options.some((o) => o.name === chosen)) {
      options.push({ name: chosen, description: chosen + ' (not connected)' });
    }
    select.replaceChildren(
      ...options.map((o) => {
        const opt = document.createElement('option');
        opt.value = o.name;
        opt.textContent = o.description;
        return opt;
      }),
    );
    select.value = chosen;
  }

  function setLevel(input, shown, value) {
    input.value = String(Number.isInteger(value) ? value : 100);
    shown.textContent = input.value + ' %';
  }

  // The devices and the key's availability, asked when the form opens.
  function fillPreferences() {
    call('Devices')
      .then((d) => {
        if (!d || typeof d !== 'object' || !configVisible()) return;
        fillDevices(el.inputDevice, d.microphones, el.inputDevice.value);
        fillDevices(el.outputDevice, d.speakers, el.outputDevice.value);
        const key = d.key && typeof d.key === 'object' ? d.key : {};
        const available = key.available !== false;
        el.pttKey.disabled = !available;
        el.pttMode.disabled = !available;
        const note = available ? '' : text(key.note) || 'A global key is not available on this desktop';
        el.keyNote.textContent = note;
        el.keyNote.hidden = note === '';
        fitWindow();
      })
      .catch(() => {});
  }

  // Trimmed text; "" gives 0, and so does anything that is not an integer.
  function readNumber(value) {
    const t = value.trim();
    if (t === '') return 0;
    const n = Number(t);
    return Number.isInteger(n) ? n : 0;
  }

  function readForm() {
    return {
      host: el.host.value,
      port: readNumber(el.port.value),
      callsign: el.callsignField.value,
      authKey: el.authKey.value,
      talkGroup: readNumber(el.talkGroup.value),
      protocol: el.protocolField.value,
      certificateDir: el.certificateDir.value,
      enableLogging: el.enableLogging.checked,
      logFile: el.logFile.value,
      inputDevice: el.inputDevice.value,
      outputDevice: el.outputDevice.value,
      micGain: readNumber(el.micGain.value),
      speakerVolume: readNumber(el.speakerVolume.value),
      pttKey: el.pttKey.value,
      pttMode: el.pttMode.value,
      recordDir: el.recordDir.value,
      recordMaxMB: readNumber(el.recordMaxMB.value),
    };
  }

  function showError(message) {
    const m = message == null ? '' : String(message);
    el.error.textContent = m;
    el.error.hidden = m === '';
    if (configVisible()) fitWindow();
  }

  function openForm() {
    if (!bound() || configLoading) return;
    configLoading = true;
    call('Config')
      .then((cs) => {
        if (!cs || cs.open !== true) return;
        fillForm(cs.form && typeof cs.form === 'object' ? cs.form : {});
        el.config.hidden = false;
        document.body.classList.add('config-open');
        el.host.focus();
        showError(cs.error);
        fillPreferences();
      })
      .catch(() => {})
      .finally(() => {
        configLoading = false;
      });
  }

  function closeForm() {
    el.config.hidden = true;
    document.body.classList.remove('config-open');
    el.error.hidden = true;
    el.error.textContent = '';
    restoreSize();
  }

  function cancelConfig() {
    fire('CancelConfig');
  }

  el.form.addEventListener('submit', (e) => {
    e.preventDefault();
    if (!bound()) return;
    call('Save', readForm()).then(refresh, () =>
      call('Config').then((cs) => showError(cs ? cs.error : ''), () => {}),
    );
  });

  el.cancel.addEventListener('click', cancelConfig);

  el.authToggle.addEventListener('click', () => showKey(el.authKey.type === 'password'));

  el.gear.addEventListener('click', () => fire('OpenConfig'));

  // ---- replay ----

  function replay(id) {
    if (!bound()) return;
    call('Replay', id).then(refresh, () => {});
  }

  el.heard.addEventListener('click', (e) => {
    const button = e.target instanceof Element ? e.target.closest('button.replay') : null;
    if (!button) return;
    const id = Number(button.dataset.id);
    if (Number.isInteger(id)) replay(id);
  });

  el.micGain.addEventListener('input', () => (el.micGainValue.textContent = el.micGain.value + ' %'));
  el.speakerVolume.addEventListener('input', () => (el.speakerVolumeValue.textContent = el.speakerVolume.value + ' %'));

  // ---- window size ----

  const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));

  function validSize(s) {
    return s && typeof s.w === 'number' && typeof s.h === 'number' ? s : null;
  }

  // Sizes the window to the form. Every step checks that this fit is still the newest
  // size work (sizeToken) and that the form is still shown.
  function fitWindow() {
    const win = windowOps();
    if (!win) return;
    const token = ++sizeToken;
    const live = () => token === sizeToken && configVisible();
    nextFrame()
      .then(() => {
        if (!live()) return null;
        return win.getSize();
      })
      .then((got) => {
        const size = validSize(got);
        if (!size || !live()) return null;
        if (!savedSize) savedSize = { w: size.w, h: size.h };
        const height = Math.ceil(el.form.getBoundingClientRect().height) + 32;
        const width = Math.max(size.w, 420);
        const answer = win.setSize(width, height);
        if (!answer || typeof answer.then !== 'function') return null;
        return answer.then(() => win.getSize());
      })
      .then((got) => {
        const size = validSize(got);
        if (!size || !live()) return;
        const extra = Math.ceil(document.documentElement.scrollHeight - window.innerHeight);
        if (extra > 1) return win.setSize(size.w, size.h + extra);
      })
      .catch(() => {});
  }

  function restoreSize() {
    sizeToken++;
    const shell = window.orvalink;
    const canSet = shell && shell.Window && typeof shell.Window.setSize === 'function';
    const size = savedSize;
    savedSize = null;
    if (!size || !canSet) return;
    try {
      Promise.resolve(shell.Window.setSize(size.w, size.h)).catch(() => {});
    } catch (err) {
      // a failed resize leaves the window as it is
    }
  }

  // ---- push-to-talk ----

  function typesText(node) {
    return node instanceof HTMLInputElement && (node.type === 'text' || node.type === 'password') &&
      el.form.contains(node);
  }

  el.ptt.addEventListener('pointerdown', (e) => {
    if (el.ptt.disabled) return;
    e.preventDefault();
    try {
      el.ptt.setPointerCapture(e.pointerId);
    } catch (err) {
      // capture is a convenience; the release still reaches the button
    }
    fire('HoldButton');
  });
  el.ptt.addEventListener('pointerup', () => fire('ReleaseButton'));
  el.ptt.addEventListener('pointercancel', () => fire('ReleaseButton'));

  window.addEventListener('keydown', (e) => {
    if (e.code === 'Escape') {
      if (!configVisible()) return;
      e.preventDefault();
      cancelConfig();
      return;
    }
    // R replays the newest over (or stops a replay), in the main view only.
    if (e.code === 'KeyR' && !e.ctrlKey && !e.altKey && !e.metaKey) {
      if (configVisible() || e.repeat) return;
      e.preventDefault();
      replay(null);
      return;
    }
    if (e.code !== 'Space') return;
    // In the form Space types (an auth key or a path may hold spaces); elsewhere it is
    // push-to-talk and never scrolls or presses a focused control.
    if (configVisible() && typesText(e.target)) return;
    e.preventDefault();
    if (configVisible() || el.ptt.disabled || e.repeat || spaceHeld || !bound()) return;
    spaceHeld = true;
    fire('HoldSpace');
  });

  function releaseSpace() {
    if (!spaceHeld) return;
    spaceHeld = false;
    fire('ReleaseSpace');
  }

  window.addEventListener('keyup', (e) => {
    if (e.code !== 'Space') return;
    e.preventDefault();
    releaseSpace();
  });

  // A Space let go after another window took the focus, or while the page is hidden,
  // sends no keyup here: the over ends now rather than at the next press.
  window.addEventListener('blur', (e) => {
    if (e.target === window) releaseSpace();
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') releaseSpace();
  });

  refresh();
  setInterval(refresh, 100);
})();
