// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Browser tests of replay in the page: the control of each received over in the last-heard
// list, the R key (main view only), and the recording members of the form.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, clearCalls, pages, setState, settle, showForm } from './harness.mjs';

const { withPage } = pages();

const connected = {
  connection: 'Connected', callsign: 'Q0XYZ', talkGroup: 9990, protocol: '2.0', detail: 'Idle',
  talker: '', transmitting: false, elapsed: -1, busy: false, micLevel: 0, rxLevel: 0,
};
const heard = [
  { callsign: 'Q1ABC', ago: 5, seconds: 12, own: false, id: 7, replay: true, playing: false },
  { callsign: 'Q0XYZ', ago: 20, seconds: 3, own: true, id: 6, replay: false, playing: false },
  { callsign: 'Q2DEF', ago: 60, seconds: 9, own: false, id: 4, replay: true, playing: true },
  { callsign: 'Q3GHI', ago: 90, seconds: 0, own: false, id: 2, replay: false, playing: false },
];

const replays = async (page) => (await calls(page)).filter((c) => c[0] === 'Replay');

describe('replay', () => {
  test('received overs with their sound kept have a control; the one replayed is marked', async () => {
    await withPage({}, async (page) => {
      await setState(page, { ...connected, heard });
      await page.waitForSelector('#heard li:nth-child(4)');
      const rows = await page.$$eval('#heard li', (lis) => lis.map((li) => {
        const b = li.querySelector('button.replay');
        return {
          playing: li.classList.contains('playing'),
          control: b ? [b.getAttribute('aria-label'), b.getAttribute('aria-pressed')] : null,
        };
      }));
      assert.deepEqual(rows, [
        { playing: false, control: ['Replay Q1ABC', 'false'] },
        { playing: false, control: null },
        { playing: true, control: ['Stop replay of Q2DEF', 'true'] },
        { playing: false, control: null },
      ]);

      await clearCalls(page);
      await page.click('#heard li:nth-child(3) button.replay');
      await page.click('#heard li:nth-child(1) button.replay');
      await page.waitForFunction(() => window.__fake.calls.filter((c) => c[0] === 'Replay').length === 2);
      assert.deepEqual(await replays(page), [['Replay', 4], ['Replay', 7]]);
      // The control keeps no hold of Space: it still talks.
      await page.keyboard.down('Space');
      await page.keyboard.up('Space');
      const names = (await calls(page)).map((c) => c[0]);
      assert.deepEqual(names.slice(-2), ['HoldSpace', 'ReleaseSpace']);
    });
  });

  test('a control keeps the keyboard while the list counts the seconds and changes', async () => {
    await withPage({}, async (page) => {
      await setState(page, { ...connected, heard });
      await page.waitForSelector('#heard li:nth-child(4)');
      await page.focus('#heard li:nth-child(1) button.replay');
      const older = heard.map((h) => ({ ...h, ago: h.ago + 1 }));
      await setState(page, { ...connected, heard: older });
      await page.waitForFunction(() => document.querySelector('#heard li .ago').textContent === '6 s ago');
      const focused = await page.evaluate(() => document.activeElement.getAttribute('aria-label'));
      assert.equal(focused, 'Replay Q1ABC');
      // Another over in the list: the entries change, and the newest is first.
      await setState(page, { ...connected, heard: [{ callsign: 'Q4JKL', ago: 0, seconds: 2, own: false, id: 8, replay: true, playing: false }, ...older] });
      await page.waitForSelector('#heard li:nth-child(5)');
      assert.deepEqual(await page.$$eval('#heard li .ago', (s) => s.map((e) => e.textContent)),
        ['0 s ago', '6 s ago', '21 s ago', '1 min ago', '1 min ago']);
      const focusedLabel = () => page.evaluate(() => document.activeElement.getAttribute('aria-label'));
      assert.equal(await focusedLabel(), 'Replay Q1ABC', 'a new over at the top leaves the focus where it was');
      // Pressed from the keyboard, the control turns into the stop of the replay and keeps it.
      await clearCalls(page);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => window.__fake.calls.some((c) => c[0] === 'Replay'));
      assert.deepEqual(await replays(page), [['Replay', 7]]);
      const playing = older.map((h) => ({ ...h, playing: h.id === 7 }));
      await setState(page, { ...connected, heard: [{ callsign: 'Q4JKL', ago: 0, seconds: 2, own: false, id: 8, replay: true, playing: false }, ...playing] });
      await page.waitForSelector('#heard li:nth-child(2).playing');
      assert.equal(await focusedLabel(), 'Stop replay of Q1ABC');
      // The oldest entry drops off the end and the rest stay.
      await setState(page, { ...connected, heard: [{ callsign: 'Q4JKL', ago: 1, seconds: 2, own: false, id: 8, replay: true, playing: false }, ...playing.slice(0, 3)] });
      await page.waitForFunction(() => document.querySelectorAll('#heard li').length === 4);
      assert.deepEqual(await page.$$eval('#heard li .call', (s) => s.map((e) => e.firstChild.textContent)),
        ['Q4JKL', 'Q1ABC', 'Q0XYZ', 'Q2DEF']);
      assert.equal(await focusedLabel(), 'Stop replay of Q1ABC');
      // One in the middle goes: the rest stay, the focused one too.
      await page.focus('#heard li:nth-child(4) button.replay');
      await setState(page, { ...connected, heard: [{ callsign: 'Q4JKL', ago: 2, seconds: 2, own: false, id: 8, replay: true, playing: false }, playing[0], playing[2]] });
      await page.waitForFunction(() => document.querySelectorAll('#heard li').length === 3);
      assert.equal(await focusedLabel(), 'Replay Q2DEF');
    });
  });

  test('R replays the newest over in the main view, and not in the form', async () => {
    await withPage({}, async (page) => {
      await setState(page, { ...connected, heard });
      await settle(page);
      await clearCalls(page);
      await page.keyboard.press('r');
      await page.keyboard.press('Shift+R');
      await page.keyboard.press('Control+r');
      await page.waitForFunction(() => window.__fake.calls.filter((c) => c[0] === 'Replay').length >= 2);
      await settle(page);
      assert.deepEqual(await replays(page), [['Replay', null], ['Replay', null]], 'R with Control is not replay');

      await showForm(page, { host: 'h', recordDir: '/srv/overs', recordMaxMB: 40 });
      await clearCalls(page);
      await page.keyboard.press('r');  // the focus is in the host field: it types
      await page.focus('#save');
      await page.keyboard.press('r');
      await settle(page);
      assert.deepEqual(await replays(page), []);
      assert.equal(await page.inputValue('#host'), 'hr');
    });
  });

  test('the form carries the recordings folder and its limit', async () => {
    await withPage({}, async (page) => {
      await showForm(page, { host: 'h', port: 5300, recordDir: '/srv/overs', recordMaxMB: 40 });
      assert.equal(await page.inputValue('#recordDir'), '/srv/overs');
      assert.equal(await page.inputValue('#recordMaxMB'), '40');
      await page.fill('#recordDir', ' ./overs ');
      await page.fill('#recordMaxMB', '12');
      await clearCalls(page);
      await page.click('#save');
      await page.waitForFunction(() => window.__fake.calls.some((c) => c[0] === 'Save'));
      const save = (await calls(page)).find((c) => c[0] === 'Save')[1];
      assert.equal(save.recordDir, ' ./overs ', 'sent as typed');
      assert.equal(save.recordMaxMB, 12);
    });
    await withPage({}, async (page) => {
      await showForm(page, { host: 'h' });
      assert.equal(await page.inputValue('#recordDir'), '');
      assert.equal(await page.inputValue('#recordMaxMB'), '500', 'the default when the form has none');
    });
  });
});
