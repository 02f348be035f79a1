// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Browser tests of what the main view shows about the air: over timers, the button's
// states, the level meter, the last-heard list, the title and the live region, plus the
// form's focus, accessible names and the light and dark looks.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { calls, clearCalls, pages, screenshotPath, setState, showForm } from './harness.mjs';

const { withPage } = pages();

const connected = {
  connection: 'Connected', callsign: 'Q0XYZ', talkGroup: 9990, protocol: '3.0', detail: 'Idle',
  talker: '', transmitting: false, elapsed: -1, busy: false, micLevel: 0, rxLevel: 0, heard: [],
};

// Sets the snapshot and waits until the page has drawn it (a fresh talk group number
// marks each one).
let mark = 1;
async function show(page, s) {
  const talkGroup = s.talkGroup ?? 9990 + mark++;
  await setState(page, { ...connected, ...s, talkGroup });
  await page.waitForFunction((tg) => document.getElementById('talkgroup').textContent === String(tg), talkGroup);
}

const text = (page, sel) => page.textContent(sel);

describe('on the air', () => {
  test('the detail line times the shown over', async () => {
    const cases = [
      { name: 'a remote talker', s: { talker: 'Q0ABC', elapsed: 12 }, want: 'Q0ABC · 0:12' },
      { name: 'an untimed talker', s: { talker: 'Q0ABC', elapsed: -1 }, want: 'Q0ABC' },
      { name: 'a snapshot without the timer', s: { talker: 'Q0ABC', elapsed: undefined }, want: 'Q0ABC' },
      { name: 'the own over', s: { talker: 'Q0XYZ', transmitting: true, elapsed: 7 }, want: 'Transmitting · 0:07' },
      { name: 'minutes', s: { talker: 'Q0ABC', elapsed: 179 }, want: 'Q0ABC · 2:59' },
      { name: 'past an hour', s: { talker: 'Q0ABC', elapsed: 3725 }, want: 'Q0ABC · 1:02:05' },
      { name: 'a reason wins', s: { connection: 'Disconnected', detail: 'Connection lost — retrying', talker: 'Q0ABC', elapsed: 3 }, want: 'Connection lost — retrying' },
      { name: 'nobody', s: {}, want: 'Idle' },
    ];
    await withPage({}, async (page) => {
      for (const c of cases) {
        await show(page, c.s);
        assert.equal(await text(page, '#detail'), c.want, c.name);
      }
    });
  });

  test('the button tells transmitting, busy and not connected apart', async () => {
    const cases = [
      { name: 'idle', s: {}, label: 'Push to talk', cls: [] },
      { name: 'transmitting', s: { transmitting: true, talker: 'Q0XYZ', elapsed: 0 }, label: 'Transmitting…', cls: ['down'] },
      { name: 'refused press', s: { busy: true, talker: 'Q1ABC', elapsed: 4 }, label: 'Channel busy', cls: ['busy'] },
      { name: 'disconnected', s: { connection: 'Disconnected', detail: 'Reflector unreachable — retrying' }, label: 'Push to talk', cls: ['offline'] },
      { name: 'connecting', s: { connection: 'Connecting' }, label: 'Push to talk', cls: ['offline'] },
    ];
    await withPage({}, async (page) => {
      for (const c of cases) {
        await show(page, c.s);
        const got = await page.evaluate(() => {
          const b = document.getElementById('ptt');
          const st = getComputedStyle(b);
          return { label: b.textContent, cls: [...b.classList].sort(), bg: st.backgroundColor, disabled: b.disabled };
        });
        assert.equal(got.label, c.label, c.name);
        assert.deepEqual(got.cls, c.cls, c.name);
        assert.equal(got.disabled, false, `${c.name}: a hold is still taken`);
        const want = { idle: 'rgb(45, 106, 79)', transmitting: 'rgb(155, 34, 38)', disconnected: 'rgb(58, 66, 72)', connecting: 'rgb(58, 66, 72)' }[c.name];
        if (want) assert.equal(got.bg, want, `${c.name}: colour`);
      }
      // A press while disconnected still reaches the station, which starts once connected.
      await show(page, { connection: 'Disconnected' });
      await clearCalls(page);
      await page.hover('#ptt');
      await page.mouse.down();
      await page.mouse.up();
      await page.waitForFunction(() => window.__fake.calls.length >= 2);
      assert.deepEqual(await calls(page), [['HoldButton'], ['ReleaseButton']]);
    });
  });

  test('the meter shows the microphone while transmitting and what is received otherwise', async () => {
    const meter = (page) => page.evaluate(() => {
      const m = document.getElementById('meter');
      return {
        active: document.getElementById('levels').dataset.active,
        visible: getComputedStyle(document.getElementById('levels')).visibility,
        label: document.getElementById('meter-label').textContent,
        name: m.getAttribute('aria-label'),
        now: m.getAttribute('aria-valuenow'),
        width: document.getElementById('meter-bar').style.width,
        clip: m.classList.contains('clip'),
        // The bar is drawn in the clip mark's colour exactly when it clips.
        barInClipColour: getComputedStyle(document.getElementById('meter-bar')).backgroundColor ===
          getComputedStyle(m.querySelector('.meter-clip')).backgroundColor,
      };
    });
    const cases = [
      { name: 'idle', s: { rxLevel: 0 }, want: { active: 'false', visible: 'hidden', now: '-60', width: '0%', clip: false } },
      { name: 'mic at -20 dB', s: { transmitting: true, talker: 'Q0XYZ', micLevel: 3277, rxLevel: 30000 }, want: { active: 'true', visible: 'visible', label: 'Mic', name: 'Microphone level', now: '-20', width: '66.7%', clip: false } },
      { name: 'mic clipping', s: { transmitting: true, talker: 'Q0XYZ', micLevel: 32767 }, want: { now: '0', width: '100%', clip: true } },
      { name: 'just below the clip mark', s: { transmitting: true, talker: 'Q0XYZ', micLevel: 29000 }, want: { clip: false } },
      // Between the clip mark (-1 dB) and full scale: 30934 is -0.5 dB, 27566 is -1.5 dB,
      // 29205 is -1 dB.
      { name: 'mic at -0.5 dB', s: { transmitting: true, talker: 'Q0XYZ', micLevel: 30934 }, want: { now: '-1', width: '99.2%', clip: true, barInClipColour: true } },
      { name: 'mic at the clip mark', s: { transmitting: true, talker: 'Q0XYZ', micLevel: 29205 }, want: { clip: true, barInClipColour: true } },
      { name: 'mic at -1.5 dB', s: { transmitting: true, talker: 'Q0XYZ', micLevel: 27566 }, want: { now: '-2', width: '97.5%', clip: false, barInClipColour: false } },
      { name: 'received at -0.5 dB', s: { talker: 'Q1ABC', rxLevel: 30934 }, want: { label: 'RX', clip: true, barInClipColour: true } },
      { name: 'received at -1.5 dB', s: { talker: 'Q1ABC', rxLevel: 27566 }, want: { label: 'RX', clip: false, barInClipColour: false } },
      { name: 'received', s: { talker: 'Q1ABC', rxLevel: 1036, micLevel: 30000 }, want: { active: 'true', label: 'RX', name: 'Received level', now: '-30', width: '50%' } },
      { name: 'a talker still silent', s: { talker: 'Q1ABC', rxLevel: 0 }, want: { active: 'true', now: '-60', width: '0%' } },
    ];
    await withPage({}, async (page) => {
      for (const c of cases) {
        await show(page, c.s);
        const got = await meter(page);
        for (const k of Object.keys(c.want)) assert.equal(got[k], c.want[k], `${c.name}: ${k}`);
      }
    });
  });

  test('where the window draws the meter, the page places it and leaves its own bar empty', async () => {
    const placed = (page) => page.evaluate(() => window.__fake.meters.at(-1));
    const box = (page) => page.evaluate(() => {
      const r = document.getElementById('meter').getBoundingClientRect();
      return { x: r.left, y: r.top, width: r.width, height: r.height };
    });
    const bar = (page) => page.evaluate(() => ({
      width: document.getElementById('meter-bar').style.width,
      now: document.getElementById('meter').getAttribute('aria-valuenow'),
    }));
    await withPage({ meterInWindow: true }, async (page) => {
      await show(page, { talker: 'Q1ABC', rxLevel: 1036 });
      await page.waitForFunction(() => window.__fake.meters.at(-1));
      const p = await placed(page);
      assert.deepEqual({ x: p.x, y: p.y, width: p.width, height: p.height }, await box(page));
      assert.deepEqual(
        { border: p.border, radius: p.radius, background: p.background, line: p.line, track: p.track, bar: p.bar,
          clip: p.clip, floorDb: p.floorDb, clipDb: p.clipDb, source: p.source },
        { border: 1, radius: 4, background: '#101418', line: 'rgb(44, 54, 64)', track: 'rgb(12, 16, 20)',
          bar: '#52b788', clip: '#e63946', floorDb: -60, clipDb: -1, source: 'rx' });
      // The value still reaches assistive technology; the bar is the window's.
      assert.deepEqual(await bar(page), { width: '0%', now: '-30' });
      const count = await page.evaluate(() => window.__fake.meters.length);
      await show(page, { talker: 'Q1ABC', rxLevel: 3277 });
      assert.equal(await page.evaluate(() => window.__fake.meters.length), count, 'placed once while it stays');
      // Transmitting: the window shows the microphone's level.
      await show(page, { transmitting: true, talker: 'Q0XYZ', micLevel: 3277 });
      await page.waitForFunction(() => window.__fake.meters.at(-1)?.source === 'mic');

      for (const [name, s] of [['nobody talks', { talker: '', rxLevel: 0 }], ['the form is open', { talker: 'Q1ABC', rxLevel: 1036, configOpen: true }]]) {
        await show(page, { talker: 'Q1ABC', rxLevel: 1036 });
        await page.waitForFunction(() => window.__fake.meters.at(-1) !== null);
        await show(page, s);
        await page.waitForFunction(() => window.__fake.meters.at(-1) === null);
        assert.equal(await placed(page), null, name);
      }

      // A wider window moves the meter's end: the window is told at once.
      await show(page, { talker: 'Q1ABC', rxLevel: 1036, configOpen: false });
      await page.waitForFunction(() => window.__fake.meters.at(-1) !== null);
      await page.setViewportSize({ width: 520, height: 480 });
      await page.waitForFunction(() => window.__fake.meters.at(-1)?.width > 400);
      assert.deepEqual((({ x, y, width, height }) => ({ x, y, width, height }))(await placed(page)), await box(page));
    });
    // A window that refuses the meter: the page draws the bar itself.
    await withPage({ meterInWindow: true }, async (page) => {
      await page.evaluate(() => { window.__fake.meterError = 'bad meter colour'; });
      await show(page, { talker: 'Q1ABC', rxLevel: 1036 });
      await page.waitForFunction(() => document.getElementById('meter-bar').style.width === '50%');
      await show(page, { talker: 'Q1ABC', rxLevel: 3277 });
      assert.deepEqual(await bar(page), { width: '66.7%', now: '-20' });
    });
  });

  test('last heard lists the overs newest first with the own ones marked', async () => {
    await withPage({}, async (page) => {
      assert.equal(await page.isVisible('#heard-empty'), true);
      await show(page, {
        heard: [
          { callsign: 'Q1ABC', ago: 5, seconds: 12, own: false },
          { callsign: 'Q0XYZ', ago: 125, seconds: 180, own: true },
          { callsign: 'Q2DEF', ago: 7300, seconds: 3, own: false },
        ],
      });
      const rows = await page.$$eval('#heard li', (lis) => lis.map((li) => ({
        call: li.querySelector('.call').textContent, len: li.querySelector('.len').textContent,
        ago: li.querySelector('.ago').textContent, own: li.classList.contains('own'),
      })));
      assert.deepEqual(rows, [
        { call: 'Q1ABC', len: '0:12', ago: '5 s ago', own: false },
        { call: 'Q0XYZ (you)', len: '3:00', ago: '2 min ago', own: true },
        { call: 'Q2DEF', len: '0:03', ago: '2 h ago', own: false },
      ]);
      assert.equal(await page.isHidden('#heard-empty'), true);
      // An unchanged list is not rebuilt at every poll.
      await page.evaluate(() => { document.querySelector('#heard li').dataset.probe = '1'; });
      await show(page, { heard: [{ callsign: 'Q1ABC', ago: 5, seconds: 12, own: false }, { callsign: 'Q0XYZ', ago: 125, seconds: 180, own: true }, { callsign: 'Q2DEF', ago: 7300, seconds: 3, own: false }] });
      assert.equal(await page.evaluate(() => document.querySelector('#heard li').dataset.probe), '1');
      await show(page, { heard: [] });
      assert.equal(await page.$$eval('#heard li', (l) => l.length), 0);
      assert.equal(await page.isVisible('#heard-empty'), true);
    });
  });

  test('the title carries the state and the live region announces changes', async () => {
    await withPage({}, async (page) => {
      const announced = () => page.textContent('#announce');
      assert.equal(await page.getAttribute('#announce', 'aria-live'), 'polite');
      await show(page, { connection: 'Connecting', talkGroup: 9990 });
      assert.equal(await page.title(), 'orvalink — Connecting — TG 9990');
      const steps = [
        [{ connection: 'Connected' }, 'Connected', 'orvalink — Connected — TG 9990'],
        [{ talker: 'Q1ABC', elapsed: 0 }, 'Q1ABC is talking'],
        [{ talker: 'Q1ABC', elapsed: 1 }, 'Q1ABC is talking'],
        [{ talker: '' }, 'Channel free'],
        [{ talker: 'Q0XYZ', transmitting: true, elapsed: 0 }, 'Transmitting'],
        [{ connection: 'Disconnected', detail: 'No answer from the reflector' }, 'Disconnected: No answer from the reflector', 'orvalink — Disconnected — TG 9990'],
      ];
      for (const [s, said, title] of steps) {
        await page.evaluate(() => { document.getElementById('announce').textContent = ''; });
        await show(page, { talkGroup: 9990, ...s });
        await page.waitForTimeout(250);  // two more polls: one announcement each change
        assert.equal(await announced(), s.elapsed === 1 ? '' : said, JSON.stringify(s));
        if (title) assert.equal(await page.title(), title);
      }
      await show(page, { talkGroup: 0, connection: 'Disconnected' });
      assert.equal(await page.title(), 'orvalink — Disconnected');
    });
  });
});

describe('window and desktop', () => {
  test('the form opens with the focus in its first field', async () => {
    await withPage({}, async (page) => {
      await showForm(page, {});
      assert.equal(await page.evaluate(() => document.activeElement.id), 'host');
    });
  });

  test('controls have accessible names and the check box is a proper size', async () => {
    await withPage({}, async (page) => {
      await show(page, { transmitting: true, talker: 'Q0XYZ' });
      for (const [role, name] of [['button', 'Config'], ['button', 'Transmitting…'], ['meter', 'Microphone level'], ['region', 'Last heard']]) {
        assert.equal(await page.getByRole(role, { name, exact: true }).count(), 1, `${role} ${name}`);
      }
      await showForm(page, {});
      const names = [
        ['textbox', 'Host'], ['textbox', 'Port'], ['textbox', 'Callsign'], ['textbox', 'Auth key'],
        ['button', 'Show auth key'], ['textbox', 'Talk group'], ['combobox', 'Protocol'],
        ['textbox', 'Certificate directory'], ['checkbox', 'Enable logging'], ['textbox', 'Log file'],
        ['button', 'Cancel'], ['button', 'Save'],
      ];
      for (const [role, name] of names) {
        assert.equal(await page.getByRole(role, { name, exact: true }).count(), 1, `${role} ${name}`);
      }
      await page.click('#auth-toggle');
      assert.equal(await page.getByRole('button', { name: 'Hide auth key', exact: true }).count(), 1);
      const box = await page.locator('#enableLogging').boundingBox();
      assert.ok(box.width >= 20 && box.height >= 20, `check box ${box.width}×${box.height}`);
    });
  });

  test('dark by default colours, and a light look when the desktop prefers light', async () => {
    const look = (page) => page.evaluate(() => {
      const c = (sel, p) => getComputedStyle(document.querySelector(sel))[p];
      return { bg: c('body', 'backgroundColor'), fg: c('body', 'color'), ptt: c('#ptt', 'backgroundColor') };
    });
    // Relative luminance contrast of two rgb() colours.
    const contrast = (a, b) => {
      const lum = (s) => {
        const [r, g, bl] = s.match(/\d+/g).map(Number).map((v) => {
          const x = v / 255;
          return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
      };
      const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    await withPage({ colorScheme: 'dark' }, async (page) => {
      await show(page, {});
      assert.deepEqual(await look(page), { bg: 'rgb(16, 20, 24)', fg: 'rgb(242, 244, 246)', ptt: 'rgb(45, 106, 79)' });
    });
    await withPage({ colorScheme: 'light' }, async (page) => {
      await show(page, {});
      const got = await look(page);
      assert.notEqual(got.bg, 'rgb(16, 20, 24)');
      assert.ok(contrast(got.bg, got.fg) >= 12, `light text contrast ${contrast(got.bg, got.fg)}`);
      assert.ok(contrast(got.bg, 'rgb(16, 20, 24)') >= 12, 'the background is light');
      await page.screenshot({ path: screenshotPath('window-light.png') });
    });
  });
});

describe('screenshots', () => {
  // The main view in the states the README shows; copied into docs/ as they are made.
  const docs = resolve(dirname(fileURLToPath(import.meta.url)), '../../docs');
  const shots = [
    ['window-receiving.png', { talker: 'Q1ABC', elapsed: 12, rxLevel: 9000,
      heard: [{ callsign: 'Q0XYZ', ago: 40, seconds: 7, own: true }, { callsign: 'Q2DEF', ago: 95, seconds: 21, own: false }] }],
    ['window-transmitting.png', { talker: 'Q0XYZ', transmitting: true, elapsed: 7, micLevel: 14000,
      heard: [{ callsign: 'Q1ABC', ago: 3, seconds: 12, own: false }, { callsign: 'Q2DEF', ago: 95, seconds: 21, own: false }] }],
    ['window-busy.png', { talker: 'Q1ABC', busy: true, elapsed: 4, rxLevel: 12000,
      heard: [{ callsign: 'Q2DEF', ago: 95, seconds: 21, own: false }] }],
    ['window-disconnected.png', { connection: 'Disconnected', protocol: '', detail: 'Reflector unreachable — retrying',
      heard: [{ callsign: 'Q1ABC', ago: 130, seconds: 12, own: false }, { callsign: 'Q0XYZ', ago: 190, seconds: 7, own: true }] }],
  ];
  test('main view states', async () => {
    await withPage({}, async (page) => {
      for (const [name, s] of shots) {
        await show(page, { talkGroup: 9990, ...s });
        await page.waitForTimeout(150);
        const path = screenshotPath(name);
        await page.screenshot({ path });
        if (process.env.ORVALINK_DOCS_SHOTS === '1') copyFileSync(path, resolve(docs, name));
      }
    });
  });
});
