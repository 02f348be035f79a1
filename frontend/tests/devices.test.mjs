// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Browser tests of the form's device, level and key fields against a scripted shell.
import { copyFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { calls, openPage, pages, screenshotPath, showForm } from './harness.mjs';

const { browser } = pages();

const form = {
  host: 'h', port: 5300, callsign: 'Q0XYZ', authKey: 'k', talkGroup: 91, protocol: 'v2',
  certificateDir: 'c', enableLogging: false, logFile: '',
};

const offered = {
  microphones: [{ name: 'usbmic', description: 'USB microphone' }, { name: 'mic', description: 'Built-in' }],
  speakers: [{ name: 'headset', description: 'USB headset' }],
  key: { available: true, note: '' },
};

// Opens the form with Devices answering devices (or rejecting when it is null).
async function withForm(values, devices, fn) {
  const p = await openPage(browser());
  try {
    await p.page.evaluate((d) => {
      window.orvalink.App.Devices = () => (d ? Promise.resolve(d) : Promise.reject(new Error('unbound')));
    }, devices);
    await showForm(p.page, { ...form, ...values });
    await fn(p.page);
    assert.deepEqual(p.errors, [], 'no script errors on the page');
  } finally {
    await p.context.close();
  }
}

const options = (page, id) =>
  page.$$eval(`#${id} option`, (os) => os.map((o) => [o.value, o.textContent]));

describe('devices and keys in the form', () => {
  test('lists offer Default first, then the devices as the desktop names them', async () => {
    const cases = [
      {
        name: 'chosen devices present',
        values: { inputDevice: 'usbmic', outputDevice: '' },
        mics: [['', 'Default'], ['usbmic', 'USB microphone'], ['mic', 'Built-in']],
        speakers: [['', 'Default'], ['headset', 'USB headset']],
        chosen: ['usbmic', ''],
      },
      {
        name: 'a chosen device that is unplugged stays choosable',
        values: { inputDevice: '', outputDevice: 'dock' },
        mics: [['', 'Default'], ['usbmic', 'USB microphone'], ['mic', 'Built-in']],
        speakers: [['', 'Default'], ['headset', 'USB headset'], ['dock', 'dock (not connected)']],
        chosen: ['', 'dock'],
      },
    ];
    for (const c of cases) {
      await withForm(c.values, offered, async (page) => {
        await page.waitForFunction(() => document.querySelectorAll('#outputDevice option').length > 1);
        assert.deepEqual(await options(page, 'inputDevice'), c.mics, c.name);
        assert.deepEqual(await options(page, 'outputDevice'), c.speakers, c.name);
        assert.deepEqual([await page.inputValue('#inputDevice'), await page.inputValue('#outputDevice')], c.chosen, c.name);
      });
    }
  });

  test('Save sends the chosen devices, the levels and the key', async () => {
    await withForm({ micGain: 150, speakerVolume: 40, pttKey: 'F9', pttMode: 'toggle' }, offered, async (page) => {
      await page.waitForFunction(() => document.querySelectorAll('#outputDevice option').length > 1);
      assert.equal(await page.textContent('#micGain-value'), '150 %');
      assert.equal(await page.inputValue('#pttMode'), 'toggle');
      await page.selectOption('#outputDevice', 'headset');
      await page.fill('#micGain', '60');
      assert.equal(await page.textContent('#micGain-value'), '60 %');
      await page.screenshot({ path: screenshotPath('page-devices.png'), fullPage: true });
      await page.click('#save');
      await page.waitForFunction(() => window.__fake.calls.some((c) => c[0] === 'Save'));
      const save = (await calls(page)).find((c) => c[0] === 'Save')[1];
      assert.deepEqual(
        [save.inputDevice, save.outputDevice, save.micGain, save.speakerVolume, save.pttKey, save.pttMode],
        ['', 'headset', 60, 40, 'F9', 'toggle'],
      );
    });
  });

  test('where no global key can be had the form says so instead of offering one', async () => {
    const none = { ...offered, key: { available: false, note: 'this desktop offers no global keys' } };
    await withForm({}, none, async (page) => {
      await page.waitForSelector('#key-note:not([hidden])');
      assert.equal(await page.textContent('#key-note'), 'this desktop offers no global keys');
      assert.equal(await page.isDisabled('#pttKey'), true);
      assert.equal(await page.isDisabled('#pttMode'), true);
    });
    await withForm({}, offered, async (page) => {
      await page.waitForFunction(() => document.querySelectorAll('#outputDevice option').length > 1);
      assert.equal(await page.isHidden('#key-note'), true);
      assert.equal(await page.isDisabled('#pttKey'), false);
    });
  });

  test('the watch list is shown as callsigns and saved as a list of them', async () => {
    const cases = [
      { shown: ['Q1ABC', 'Q2DEF-7'], typed: null, text: 'Q1ABC Q2DEF-7', saved: ['Q1ABC', 'Q2DEF-7'] },
      { shown: undefined, typed: ' q1abc,Q3XYZ ;  q4aa ', text: '', saved: ['q1abc', 'Q3XYZ', 'q4aa'] },
      { shown: ['Q1ABC'], typed: '  ', text: 'Q1ABC', saved: [] },
    ];
    for (const c of cases) {
      await withForm({ watch: c.shown }, offered, async (page) => {
        assert.equal(await page.inputValue('#watch'), c.text);
        if (c.typed !== null) await page.fill('#watch', c.typed);
        await page.click('#save');
        await page.waitForFunction(() => window.__fake.calls.some((x) => x[0] === 'Save'));
        const save = (await calls(page)).find((x) => x[0] === 'Save')[1];
        assert.deepEqual(save.watch, c.saved);
      });
    }
  });

  test('without a device list the form still opens with Default', async () => {
    await withForm({ micGain: 100 }, null, async (page) => {
      assert.deepEqual(await options(page, 'inputDevice'), [['', 'Default']]);
      assert.equal(await page.inputValue('#speakerVolume'), '100');
    });
  });
});

describe('screenshot', () => {
  // The whole form as the README shows it; copied into docs/ when ORVALINK_DOCS_SHOTS=1.
  test('the configuration form with devices, levels and key', async () => {
    const values = {
      host: 'reflector.example.net', port: 62031, callsign: 'Q0XYZ', authKey: 'secret', talkGroup: 9990,
      protocol: 'v3', certificateDir: '/home/q0xyz/.orvalink', enableLogging: true, logFile: '/home/q0xyz/orvalink.log',
      inputDevice: 'usbmic', outputDevice: 'headset', micGain: 120, speakerVolume: 80, pttKey: 'F9', pttMode: 'hold',
    };
    await withForm(values, offered, async (page) => {
      await page.waitForFunction(() => document.querySelectorAll('#outputDevice option').length > 1);
      assert.equal(await page.inputValue('#inputDevice'), 'usbmic');
      const path = screenshotPath('window-config.png');
      await page.screenshot({ path, fullPage: true });
      if (process.env.ORVALINK_DOCS_SHOTS === '1') {
        copyFileSync(path, resolve(dirname(fileURLToPath(import.meta.url)), '../../docs/window-config.png'));
      }
    });
  });
});
