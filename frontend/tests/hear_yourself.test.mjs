// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Browser tests of the form's microphone part: the processing switches, the meter that
// runs while the form is open, and the "Hear yourself" button.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, clearCalls, pages, setState, settle, showForm } from './harness.mjs';

const { withPage } = pages();

const form = {
  host: 'h', port: 5300, callsign: 'Q0XYZ', authKey: 'k', talkGroup: 91, protocol: 'v2',
  certificateDir: 'c', enableLogging: false, logFile: '', micGain: 100,
};

describe('the microphone in the form', () => {
  test('the switches show the stages, on unless the form says off, and Save sends them', async () => {
    const cases = [
      { values: {}, shown: [true, true] },
      { values: { autoGain: false }, shown: [false, true] },
      { values: { autoGain: true, noiseSuppression: false }, shown: [true, false] },
    ];
    for (const c of cases) {
      await withPage({}, async (page) => {
        await showForm(page, { ...form, ...c.values });
        assert.deepEqual([await page.isChecked('#autoGain'), await page.isChecked('#noiseSuppression')], c.shown);
        await page.click('#autoGain');
        await page.click('#save');
        await page.waitForFunction(() => window.__fake.calls.some((x) => x[0] === 'Save'));
        const save = (await calls(page)).find((x) => x[0] === 'Save')[1];
        assert.deepEqual([save.autoGain, save.noiseSuppression], [!c.shown[0], c.shown[1]]);
      });
    }
  });

  test('the meter follows the microphone while the form is open', async () => {
    await withPage({}, async (page) => {
      await showForm(page, form);
      await setState(page, { micLevel: 0 });
      await settle(page);
      assert.equal(await page.getAttribute('#form-meter', 'aria-valuetext'), 'silent');
      await setState(page, { micLevel: 3277 });  // -20 dB
      await settle(page);
      assert.equal(await page.getAttribute('#form-meter', 'aria-valuenow'), '-20');
      const width = await page.$eval('#form-meter-bar', (b) => b.style.width);
      assert.equal(width, '66.7%');
      await setState(page, { micLevel: 32767 });
      await settle(page);
      assert.equal(await page.$eval('#form-meter', (m) => m.classList.contains('clip')), true);
    });
  });

  test('Hear yourself sends the form as it stands and shows the test running', async () => {
    await withPage({}, async (page) => {
      await showForm(page, form);
      assert.equal(await page.textContent('#hear-yourself'), 'Hear yourself');
      await page.fill('#micGain', '60');
      await page.click('#noiseSuppression');
      await clearCalls(page);
      await page.click('#hear-yourself');
      await page.waitForFunction(() => window.__fake.calls.some((x) => x[0] === 'HearYourself'));
      const sent = (await calls(page)).find((x) => x[0] === 'HearYourself')[1];
      assert.deepEqual([sent.micGain, sent.autoGain, sent.noiseSuppression], [60, true, false]);
      assert.deepEqual((await calls(page)).filter((x) => x[0] === 'Save'), [], 'nothing is saved');

      const phases = [
        ['recording', 'Recording… (stop)', 'true'],
        ['playing', 'Playing back… (stop)', 'true'],
        ['', 'Hear yourself', 'false'],
      ];
      for (const [micTest, label, pressed] of phases) {
        await setState(page, { micTest });
        await settle(page);
        assert.equal(await page.textContent('#hear-yourself'), label);
        assert.equal(await page.getAttribute('#hear-yourself', 'aria-pressed'), pressed);
      }
      // A second press while it runs is the same call: the station stops the test.
      await setState(page, { micTest: 'recording' });
      await settle(page);
      await clearCalls(page);
      await page.click('#hear-yourself');
      await page.waitForFunction(() => window.__fake.calls.some((x) => x[0] === 'HearYourself'));
    });
  });
});
