// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Shared set-up of the page tests: one headless Chromium, the page loaded over file://,
// and a scripted stand-in for the shell's bound object that records every call.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { existsSync, mkdirSync } from 'node:fs';
import { delimiter, dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const pageURL = pathToFileURL(resolve(here, '../dist/index.html')).href;
export const artifacts = resolve(here, '../../artifacts');

function findChromium() {
  if (process.env.CHROMIUM && existsSync(process.env.CHROMIUM)) return process.env.CHROMIUM;
  if (existsSync('/usr/bin/chromium')) return '/usr/bin/chromium';
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = join(dir, name);
      if (existsSync(p)) return p;
    }
  }
  throw new Error('no chromium on this machine');
}

export function launch() {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: [
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// Runs in the page before its scripts. window.__fake is the test's handle: it holds the
// answers of the bound operations and records every call except State.
function installFake(opts) {
  const f = {
    calls: [],
    state: {
      connection: 'Disconnected', detail: 'Idle', callsign: '', talkGroup: 0, protocol: '',
      talker: '', transmitting: false, needsConfig: false, configOpen: false,
    },
    config: { open: false, needsConfig: false, error: '', form: {} },
    saveError: null,
    sizes: [],
    polls: 0,
    stateArgs: [],  // what the first State calls were given
    meters: [],  // the meter placements the window was given (opts.meterInWindow)
    meterError: null,  // set: the window refuses them
  };
  window.__fake = f;
  const copy = (v) => JSON.parse(JSON.stringify(v));
  const record = (name, arg) => {
    f.calls.push(arg === undefined ? [name] : [name, copy(arg)]);
    return Promise.resolve(null);
  };
  const App = {
    State: (arg) => {
      f.polls++;
      if (f.stateArgs.length < 20) f.stateArgs.push(arg === undefined ? null : copy(arg));
      return Promise.resolve(copy(f.state));
    },
    Config: () => {
      f.calls.push(['Config']);
      return Promise.resolve(copy(f.config));
    },
    Save: (form) => {
      f.calls.push(['Save', copy(form)]);
      return f.saveError ? Promise.reject(new Error(f.saveError)) : Promise.resolve(null);
    },
    // Joins the group at once, as the station does, unless selectError is set; notes the
    // poll count at the call.
    SelectTalkGroup: (tg) => {
      f.calls.push(['SelectTalkGroup', tg]);
      if (f.selectError) return Promise.reject(new Error(f.selectError));
      f.state.talkGroup = tg;
      f.selectedAtPoll = f.polls;
      return Promise.resolve(null);
    },
  };
  for (const n of ['HoldButton', 'ReleaseButton', 'HoldSpace', 'ReleaseSpace', 'OpenConfig', 'CancelConfig']) {
    App[n] = () => record(n);
  }
  App.HearYourself = (form) => record('HearYourself', form);
  App.Replay = (id) => record('Replay', id);
  // The window is the page's viewport: setSize really resizes it (through the test's
  // exposed __resize) and answers once the new size is in force.
  const Window = {
    getSize: () => Promise.resolve({ w: window.innerWidth, h: window.innerHeight }),
    setSize: (w, h) => {
      f.sizes.push([w, h]);
      // opts.maxHeight: the screen's work area, which the shell holds the window to.
      return window.__resize(w, opts.maxHeight ? Math.min(h, opts.maxHeight) : h);
    },
  };
  // opts.meterInWindow: the window draws the level meter where the page places it.
  if (opts.meterInWindow) {
    Window.placeMeter = (place) => {
      f.meters.push(copy(place));
      return f.meterError ? Promise.reject(new Error(f.meterError)) : Promise.resolve(null);
    };
  }
  if (opts.bound) window.orvalink = opts.windowOps ? { App, Window } : { App };
}

// Opens the page in a fresh 420×480 context. opts.bound=false leaves the shell out;
// opts.colorScheme is the desktop's preference ('dark' unless given).
export async function openPage(browser, opts = {}) {
  const o = { bound: true, windowOps: true, colorScheme: 'dark', ...opts };
  const context = await browser.newContext({ viewport: { width: 420, height: 480 }, colorScheme: o.colorScheme });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.exposeFunction('__resize', (w, h) => page.setViewportSize({ width: w, height: h }));
  await page.addInitScript(installFake, o);
  await page.goto(pageURL);
  return { page, context, errors };
}

// One browser for a test file's tests; withPage(opts, fn) runs fn on a fresh page, closed
// afterwards, which must have raised no script errors. `browser()` is that browser.
export function pages() {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser?.close(); });
  return {
    browser: () => browser,
    async withPage(opts, fn) {
      const p = await openPage(browser, opts);
      try {
        await fn(p.page);
        assert.deepEqual(p.errors, [], 'no script errors on the page');
      } finally {
        await p.context.close();
      }
    },
  };
}

export const calls = (page) => page.evaluate(() => window.__fake.calls.filter((c) => c[0] !== 'Config'));
export const clearCalls = (page) => page.evaluate(() => { window.__fake.calls.length = 0; });
export const setState = (page, patch) => page.evaluate((p) => Object.assign(window.__fake.state, p), patch);
export const setConfig = (page, patch) => page.evaluate((p) => Object.assign(window.__fake.config, p), patch);

// Waits until the page has asked for the snapshot three more times (it polls every
// 100 ms), so that it has handled at least two snapshots taken after this call. Without
// the shell nothing is polled: then two frames of the page's own loop are waited for.
export async function settle(page) {
  const n = await page.evaluate(() => (window.orvalink ? window.__fake.polls : -1));
  if (n < 0) {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    return;
  }
  await page.waitForFunction((n) => window.__fake.polls >= n + 3, n, { polling: 'raf' });
}

// Shows the form: the station reports it open and Config answers with form.
export async function showForm(page, form = {}, error = '') {
  await setConfig(page, { open: true, error, form });
  await setState(page, { configOpen: true });
  await page.waitForSelector('#config:not([hidden])');
}

export function screenshotPath(name) {
  mkdirSync(artifacts, { recursive: true });
  return join(artifacts, name);
}
