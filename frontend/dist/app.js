// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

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
//                                  //     (peaks 0..32767), heard: [{callsign, ago, seconds,
//                                  //     own, talkGroup,
//                                  //     id, replay (its sound is kept), playing}], talkGroupName, pttHeld,
//                                  //     favorites: [{talkGroup, name}], recent: [talkGroup],
//                                  //     micTest: '' | 'recording' | 'playing'}
//       HoldButton(), ReleaseButton(), HoldSpace(), ReleaseSpace(),
//       Config(),                  // -> {open, needsConfig, error, form}
//       OpenConfig(),
//       Save(form),                // form: {host, port, callsign, authKey, talkGroup,
//                                  //        protocol, certificateDir, enableLogging, logFile,
//                                  //        inputDevice, outputDevice, micGain, speakerVolume,
//                                  //        pttKey, pttMode, favorites: [{talkGroup, name}],
//                                  //        autoGain, noiseSuppression, watch: [callsign],
//                                  //        recordDir, recordMaxMB};
//                                  // rejects with the error's text
//       CancelConfig(),
//       SelectTalkGroup(n),        // joins talk group n; rejects with the reason
//       HearYourself(form),        // starts the microphone test with the form's values, or
//                                  // stops it; -> whether it runs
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
    talkgroupName: byId('talkgroup-name'),
    tgButton: byId('tg-button'),
    tgMenu: byId('tg-menu'),
    tgFavorites: byId('tg-favorites'),
    tgFavoritesEmpty: byId('tg-favorites-empty'),
    tgRecent: byId('tg-recent'),
    tgRecentTitle: byId('tg-recent-title'),
    tgOther: byId('tg-other'),
    tgNumber: byId('tg-number'),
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
    fields: byId('config-fields'),
    favoritesList: byId('favorites-list'),
    favoriteAdd: byId('favorite-add'),
    watch: byId('watch'),
    recordDir: byId('recordDir'),
    recordMaxMB: byId('recordMaxMB'),
    cancel: byId('cancel'),
    // Microphone processing and test.
    autoGain: byId('autoGain'),
    noiseSuppression: byId('noiseSuppression'),
    formMeter: byId('form-meter'),
    formMeterBar: byId('form-meter-bar'),
    hearYourself: byId('hear-yourself'),
  };

  let savedSize = null;
  let configLoading = false;
  let sizeToken = 0;
  let spaceHeld = false;
  let buttonHeld = false;
  // The latest snapshot rendered (the talk-group control and its shortcuts read it).
  let last = {};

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

  // An extra look at the snapshot, answered at once (after the page's own calls).
  function refresh() {
    if (!bound()) return;
    call('State').then(render, () => {});
  }

  // Follows the snapshot: asks for the next one that differs from what the page has,
  // which the window holds back until something changes (the first ask, before the page
  // has one, is answered at once). Asks are at least 100 ms apart, so a bridge that
  // answers at once is polled ten times a second. While the window is hidden (minimised)
  // nobody sees the meter move: asks are a second apart then, which keeps the window's
  // title and the announcements current within a second, and the page asks at once
  // when it is shown again.
  const kFollowMs = 100;
  const kHiddenFollowMs = 1000;
  let followed = false;
  let followTimer = null;
  function follow() {
    followTimer = null;
    const started = performance.now();
    const next = () => {
      const pace = document.hidden ? kHiddenFollowMs : kFollowMs;
      followTimer = setTimeout(follow, Math.max(0, pace - (performance.now() - started)));
    };
    if (!bound()) {
      next();
      return;
    }
    call('State', followed ? { changed: true } : undefined)
      .then((s) => {
        render(s);
        followed = true;
      })
      .then(next, next);
  }

  document.addEventListener('visibilitychange', () => {
    if (document.hidden) return;
    if (followTimer === null) {
      refresh();  // an ask is out, held until the next change: draw what is now
      return;
    }
    clearTimeout(followTimer);
    follow();
  });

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

  // The window may draw the bar itself (Window.placeMeter): it follows the voice there
  // ten times a second without a repaint of the page, and the page only tells it where
  // its meter is and how it looks. Where it cannot, the page draws the bar.
  let meterInPage = false;
  let meterPlaced = '';

  function meterWindow() {
    const shell = window.orvalink;
    const w = shell && shell.Window;
    return !meterInPage && w && typeof w.placeMeter === 'function' ? w : null;
  }

  function meterPlace() {
    // The form takes the main view's place (also while it loads).
    if (el.levels.dataset.active !== 'true' || configVisible() || last.configOpen === true) return null;
    const r = el.meter.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0) || r.left < 0 || r.top < 0) return null;
    const cs = getComputedStyle(el.meter);
    const root = getComputedStyle(document.documentElement);
    const cssVar = (name, fallback) => root.getPropertyValue(name).trim() || fallback;
    return {
      x: r.left,
      y: r.top,
      width: r.width,
      height: r.height,
      border: parseFloat(cs.borderTopWidth) || 0,
      radius: parseFloat(cs.borderTopLeftRadius) || 0,
      background: cssVar('--bg', getComputedStyle(document.body).backgroundColor),
      line: cs.borderTopColor,
      track: cs.backgroundColor,
      bar: cssVar('--meter', '#52b788'),
      clip: cssVar('--clip', '#e63946'),
      floorDb: kFloorDb,
      clipDb: kClipDb,
      source: last.transmitting === true ? 'mic' : 'rx',
    };
  }

  // Tells the window where the meter is now (null: not shown), when that changed.
  function placeMeter() {
    const w = meterWindow();
    if (!w) return;
    const place = meterPlace();
    const key = JSON.stringify(place);
    if (key === meterPlaced) return;
    meterPlaced = key;
    Promise.resolve()
      .then(() => w.placeMeter(place))
      .catch(() => {
        // The window cannot draw it: the page draws the bar from the next snapshot on.
        meterInPage = true;
        meterPlaced = '';
        if (last) renderMeter(last);
      });
  }

  window.addEventListener('resize', placeMeter);
  window.addEventListener('scroll', placeMeter, { passive: true });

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
    // Drawn by the window: the page's bar stays empty under it.
    const width = meterWindow() ? '0%' : `${+(((db - kFloorDb) / -kFloorDb) * 100).toFixed(1)}%`;
    if (el.meterBar.style.width !== width) el.meterBar.style.width = width;
    const clip = db >= kClipDb;
    if (el.meter.classList.contains('clip') !== clip) el.meter.classList.toggle('clip', clip);
  }

  // ---- the form's microphone meter and test ----

  // While the form is open the meter shows the microphone (nothing is sent then).
  function renderMicTest(s) {
    const open = s.configOpen === true;
    const db = peakDb(open ? s.micLevel : 0);
    const now = String(Math.round(db));
    if (el.formMeter.getAttribute('aria-valuenow') !== now) {
      el.formMeter.setAttribute('aria-valuenow', now);
      el.formMeter.setAttribute('aria-valuetext', db <= kFloorDb ? 'silent' : `${now} dB`);
    }
    const width = `${+(((db - kFloorDb) / -kFloorDb) * 100).toFixed(1)}%`;
    if (el.formMeterBar.style.width !== width) el.formMeterBar.style.width = width;
    const clip = db >= kClipDb;
    if (el.formMeter.classList.contains('clip') !== clip) el.formMeter.classList.toggle('clip', clip);
    const phase = open ? s.micTest : '';
    setText(el.hearYourself, phase === 'recording' ? 'Recording… (stop)' : phase === 'playing' ? 'Playing back… (stop)' : 'Hear yourself');
    const pressed = phase === 'recording' || phase === 'playing' ? 'true' : 'false';
    if (el.hearYourself.getAttribute('aria-pressed') !== pressed) el.hearYourself.setAttribute('aria-pressed', pressed);
  }

  // ---- last heard ----

  // An entry heard in another talk group than the current one says which.
  const otherGroup = (h, current) => typeof h.talkGroup === 'number' && h.talkGroup > 0 && h.talkGroup !== current;

  // The list is kept entry by entry: an entry that stays keeps its element (and a
  // control in it the keyboard) while its age, its playing mark and its control change
  // in place; new entries are inserted and dropped ones removed around it.
  function heardEntry(h, current) {
    const li = document.createElement('li');
    if (h.own === true) li.classList.add('own');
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
    if (otherGroup(h, current)) {
      const tg = document.createElement('span');
      tg.className = 'tg';
      tg.textContent = `TG ${h.talkGroup}`;
      call.append(' ', tg);
    }
    li.append(call, len, when);
    return li;
  }

  function updateHeardEntry(li, h) {
    li.classList.toggle('playing', h.playing === true);
    setText(li.querySelector('.ago'), ago(h.ago));
    // Received overs whose sound is kept can be played again (locally only).
    let play = li.querySelector('button.replay');
    if (!(h.replay === true && typeof h.id === 'number')) {
      if (play) play.remove();
      return;
    }
    if (!play) {
      play = document.createElement('button');
      play.type = 'button';
      play.className = 'replay';
      li.append(play);
    }
    const playing = h.playing === true;
    if (play.dataset.id !== String(h.id)) play.dataset.id = String(h.id);
    setText(play, playing ? '\u25a0' : '\u25b6');
    setAttr(play, 'aria-label', `${playing ? 'Stop replay of' : 'Replay'} ${h.callsign}`);
    setAttr(play, 'aria-pressed', String(playing));
  }

  let heardEntries = new Map();

  function renderHeard(list, current) {
    const items = Array.isArray(list) ? list.filter((h) => h && typeof h.callsign === 'string') : [];
    const next = new Map();
    const wanted = items.map((h, i) => {
      // What an entry shows apart from its age, its playing mark and its control; an
      // entry whose look changed otherwise is made anew.
      const look = JSON.stringify([h.callsign, h.seconds, h.own === true, otherGroup(h, current) ? h.talkGroup : 0]);
      let key = typeof h.id === 'number' ? `#${h.id}` : `${look}@${i}`;
      while (next.has(key)) key += '+';
      const kept = heardEntries.get(key);
      const li = kept && kept.look === look ? kept.li : heardEntry(h, current);
      next.set(key, { li, look });
      updateHeardEntry(li, h);
      return li;
    });
    heardEntries = next;
    // Entries that go are taken out first, and those that stay are never moved unless
    // the order itself changed, since moving an element takes the keyboard from a
    // control in it.
    const keep = new Set(wanted);
    [...el.heard.children].forEach((li) => keep.has(li) || li.remove());
    wanted.forEach((li, i) => {
      const at = el.heard.children[i];
      if (at !== li) el.heard.insertBefore(li, at || null);
    });
    el.heardEmpty.hidden = items.length > 0;
  }

  // ---- window title and announcements ----

  function titleOf(s) {
    let t = 'orvalink';
    if (typeof s.connection === 'string' && s.connection !== '') t += ` \u2014 ${s.connection}`;
    if (typeof s.talkGroup === 'number' && s.talkGroup > 0) {
      t += ` \u2014 TG ${s.talkGroup}`;
      if (typeof s.talkGroupName === 'string' && s.talkGroupName !== '') t += ` ${s.talkGroupName}`;
    }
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

  function setAttr(node, name, value) {
    if (node.getAttribute(name) !== value) node.setAttribute(name, value);
  }

  function render(s) {
    if (!s || typeof s !== 'object') return;
    setText(el.connection, s.connection == null ? '' : String(s.connection));
    setText(el.callsign, s.callsign == null ? '' : String(s.callsign));
    setText(el.talkgroup, s.talkGroup == null ? '' : String(s.talkGroup));
    setText(el.talkgroupName, typeof s.talkGroupName === 'string' ? s.talkGroupName : '');
    last = s;
    renderGroups(s);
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
    renderMicTest(s);
    renderHeard(s.heard, s.talkGroup);
    const title = titleOf(s);
    if (document.title !== title) document.title = title;
    announce(s);
    if (s.configOpen === true && !configVisible()) openForm();
    else if (s.configOpen !== true && configVisible()) closeForm();
    placeMeter();
  }

  // ---- talk-group control ----

  const favoritesOf = (s) => (Array.isArray(s.favorites) ? s.favorites : [])
    .filter((f) => f && Number.isInteger(f.talkGroup) && f.talkGroup > 0);
  const nameOf = (s, tg) => {
    const f = favoritesOf(s).find((x) => x.talkGroup === tg);
    return f && typeof f.name === 'string' ? f.name : '';
  };
  const kMaxGroup = 4294967295;

  // A group can be chosen in the main view while no push-to-talk key is held.
  function canSwitch() {
    return !configVisible() && !spaceHeld && !buttonHeld && last.pttHeld !== true && last.transmitting !== true &&
      last.configOpen !== true;
  }

  function groupItem(tg, name, shortcut, current) {
    const li = document.createElement('li');
    const b = document.createElement('button');
    b.type = 'button';
    b.dataset.tg = String(tg);
    if (tg === current) b.setAttribute('aria-current', 'true');
    const num = document.createElement('span');
    num.className = 'tg-number';
    num.textContent = String(tg);
    const label = document.createElement('span');
    label.className = 'tg-name';
    label.textContent = name;
    b.append(num, label);
    if (shortcut) {
      const key = document.createElement('span');
      key.className = 'tg-key';
      key.textContent = shortcut;
      b.append(key);
    }
    li.append(b);
    return li;
  }

  let groupsKey = '';

  function renderGroups(s) {
    const current = typeof s.talkGroup === 'number' ? s.talkGroup : 0;
    const favs = favoritesOf(s);
    const recent = (Array.isArray(s.recent) ? s.recent : []).filter((tg) => Number.isInteger(tg) && tg > 0);
    const key = JSON.stringify([current, favs, recent]);
    if (key === groupsKey) return;
    groupsKey = key;
    el.tgFavorites.replaceChildren(
      ...favs.map((f, i) => groupItem(f.talkGroup, typeof f.name === 'string' ? f.name : '', i < 9 ? `Ctrl+${i + 1}` : '', current)),
    );
    el.tgFavoritesEmpty.hidden = favs.length > 0;
    el.tgRecent.replaceChildren(...recent.map((tg) => groupItem(tg, nameOf(s, tg), '', current)));
    el.tgRecentTitle.hidden = recent.length === 0;
    el.tgButton.disabled = s.needsConfig === true;
  }

  const menuOpen = () => !el.tgMenu.hidden;

  function openMenu() {
    if (menuOpen() || !bound()) return;
    el.tgMenu.hidden = false;
    el.tgButton.setAttribute('aria-expanded', 'true');
    el.tgNumber.value = '';
    el.tgNumber.removeAttribute('aria-invalid');
    const first = el.tgMenu.querySelector('li button[aria-current="true"]') || el.tgMenu.querySelector('li button');
    (first || el.tgNumber).focus();
  }

  function closeMenu(refocus) {
    if (!menuOpen()) return;
    el.tgMenu.hidden = true;
    el.tgButton.setAttribute('aria-expanded', 'false');
    if (refocus) el.tgButton.focus();
  }

  // Asks the station for the group; the snapshot right after shows it (a refusal is
  // on the detail line).
  function chooseGroup(tg) {
    if (!Number.isInteger(tg) || tg < 1 || tg > kMaxGroup || !canSwitch()) return;
    call('SelectTalkGroup', tg).then(refresh, refresh);
  }

  el.tgButton.addEventListener('click', () => (menuOpen() ? closeMenu(true) : openMenu()));

  el.tgMenu.addEventListener('click', (e) => {
    const b = e.target instanceof Element ? e.target.closest('li button') : null;
    if (!b) return;
    closeMenu(true);
    chooseGroup(Number(b.dataset.tg));
  });

  el.tgOther.addEventListener('submit', (e) => {
    e.preventDefault();
    const t = el.tgNumber.value.trim();
    const tg = /^[0-9]+$/.test(t) ? Number(t) : 0;
    if (tg < 1 || tg > kMaxGroup) {
      el.tgNumber.setAttribute('aria-invalid', 'true');
      return;
    }
    closeMenu(true);
    chooseGroup(tg);
  });

  // A click elsewhere closes the menu.
  document.addEventListener('pointerdown', (e) => {
    if (menuOpen() && !el.tgMenu.contains(e.target) && !el.tgButton.contains(e.target)) closeMenu(false);
  });

  // Ctrl+1 ... Ctrl+9: the favourite of that place; nothing while the form is open or a
  // push-to-talk key is held.
  function favoriteShortcut(e) {
    if (!e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return null;
    const m = /^(?:Digit|Numpad)([1-9])$/.exec(e.code);
    return m ? Number(m[1]) : null;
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
    fillFavorites(Array.isArray(f.favorites) ? f.favorites : []);
    el.autoGain.checked = f.autoGain !== false;
    el.noiseSuppression.checked = f.noiseSuppression !== false;
    el.watch.value = Array.isArray(f.watch) ? f.watch.filter((c) => typeof c === 'string').join(' ') : '';
    el.recordDir.value = text(f.recordDir);
    el.recordMaxMB.value = Number.isInteger(f.recordMaxMB) ? String(f.recordMaxMB) : '500';
    showKey(false);
  }

  // ---- favourites editor ----

  const kMaxFavorites = 20;

  function favoriteRow(f) {
    const li = document.createElement('li');
    const tg = document.createElement('input');
    tg.type = 'text';
    tg.className = 'fav-tg';
    tg.inputMode = 'numeric';
    tg.autocomplete = 'off';
    tg.placeholder = 'Number';
    tg.value = f && Number.isInteger(f.talkGroup) && f.talkGroup > 0 ? String(f.talkGroup) : '';
    const name = document.createElement('input');
    name.type = 'text';
    name.className = 'fav-name';
    name.autocomplete = 'off';
    name.maxLength = 32;
    name.placeholder = 'Name (optional)';
    name.value = f && typeof f.name === 'string' ? f.name : '';
    const button = (cls, label, text) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = cls;
      b.textContent = text;
      b.dataset.label = label;
      return b;
    };
    li.append(tg, name, button('fav-up', 'up', '\u2191'), button('fav-down', 'down', '\u2193'),
      button('fav-remove', 'remove', '\u2715'));
    return li;
  }

  // Names each row's controls by its place, and keeps the ends' moves and Add usable only
  // where they do something.
  function numberFavorites() {
    const rows = [...el.favoritesList.children];
    rows.forEach((li, i) => {
      const n = i + 1;
      li.querySelector('.fav-tg').setAttribute('aria-label', `Favourite ${n}: talk group`);
      li.querySelector('.fav-name').setAttribute('aria-label', `Favourite ${n}: name`);
      li.querySelector('.fav-up').setAttribute('aria-label', `Move favourite ${n} up`);
      li.querySelector('.fav-down').setAttribute('aria-label', `Move favourite ${n} down`);
      li.querySelector('.fav-remove').setAttribute('aria-label', `Remove favourite ${n}`);
      li.querySelector('.fav-up').disabled = i === 0;
      li.querySelector('.fav-down').disabled = i === rows.length - 1;
    });
    el.favoriteAdd.disabled = rows.length >= kMaxFavorites;
  }

  function fillFavorites(list) {
    el.favoritesList.replaceChildren(...list.slice(0, kMaxFavorites).map(favoriteRow));
    numberFavorites();
  }

  // The rows in order; a row left wholly empty is no favourite.
  function readFavorites() {
    const out = [];
    for (const li of el.favoritesList.children) {
      const tg = li.querySelector('.fav-tg').value;
      const name = li.querySelector('.fav-name').value;
      if (tg.trim() === '' && name.trim() === '') continue;
      out.push({ talkGroup: readNumber(tg), name });
    }
    return out;
  }

  el.favoriteAdd.addEventListener('click', () => {
    if (el.favoritesList.children.length >= kMaxFavorites) return;
    const li = favoriteRow(null);
    el.favoritesList.append(li);
    numberFavorites();
    li.querySelector('.fav-tg').focus();
    fitWindow();
  });

  el.favoritesList.addEventListener('click', (e) => {
    const b = e.target instanceof Element ? e.target.closest('button') : null;
    if (!b) return;
    const li = b.closest('li');
    if (b.classList.contains('fav-remove')) {
      const next = li.nextElementSibling || li.previousElementSibling;
      li.remove();
      numberFavorites();
      (next ? next.querySelector('.fav-tg') : el.favoriteAdd).focus();
      return;
    }
    if (b.classList.contains('fav-up') && li.previousElementSibling) {
      li.previousElementSibling.before(li);
    } else if (b.classList.contains('fav-down') && li.nextElementSibling) {
      li.nextElementSibling.after(li);
    } else {
      return;
    }
    numberFavorites();
    if (!b.disabled) b.focus();
    else li.querySelector('.fav-tg').focus();
  });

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
      favorites: readFavorites(),
      autoGain: el.autoGain.checked,
      noiseSuppression: el.noiseSuppression.checked,
      // Callsigns separated by spaces or commas.
      watch: el.watch.value.split(/[\s,;]+/).filter((c) => c !== ''),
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
        placeMeter();
        closeMenu(false);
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
    el.fields.scrollTop = 0;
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

  el.hearYourself.addEventListener('click', () => {
    if (!bound()) return;
    call('HearYourself', readForm()).then(refresh, () => {});
  });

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
        // The form's height with its fields unscrolled; the shell holds the window to the
        // screen's work area, and the fields scroll in what is left.
        const natural = el.form.getBoundingClientRect().height - el.fields.clientHeight + el.fields.scrollHeight;
        const height = Math.ceil(natural) + 32;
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
    buttonHeld = true;
    fire('HoldButton');
  });
  const releaseButton = () => {
    buttonHeld = false;
    fire('ReleaseButton');
  };
  el.ptt.addEventListener('pointerup', releaseButton);
  el.ptt.addEventListener('pointercancel', releaseButton);

  window.addEventListener('keydown', (e) => {
    if (e.code === 'Escape') {
      if (menuOpen()) {
        e.preventDefault();
        closeMenu(true);
        return;
      }
      if (!configVisible()) return;
      e.preventDefault();
      cancelConfig();
      return;
    }
    const place = favoriteShortcut(e);
    if (place !== null) {
      if (configVisible()) return;  // the form's fields keep their own keys
      e.preventDefault();
      if (e.repeat) return;
      const f = favoritesOf(last)[place - 1];
      if (f) {
        closeMenu(false);
        chooseGroup(f.talkGroup);
      }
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
    // The talk-group field types a space like any field.
    if (e.target === el.tgNumber) return;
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

  follow();
})();
