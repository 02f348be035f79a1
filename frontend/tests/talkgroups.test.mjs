// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Browser tests of the talk-group control (favourites, recent groups, any number), its
// shortcuts, the favourites editor of the form, and the form on a short screen.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  calls, clearCalls, pages, screenshotPath, setState, settle, showForm,
} from './harness.mjs';

const { withPage } = pages();
const docs = resolve(dirname(fileURLToPath(import.meta.url)), '../../docs');

const favorites = [
  { talkGroup: 9990, name: 'Echo test' }, { talkGroup: 262, name: 'Regional net' }, { talkGroup: 91, name: '' },
];
const connected = {
  connection: 'Connected', callsign: 'Q0XYZ', talkGroup: 91, protocol: '2.0', detail: 'Idle',
  favorites, recent: [91, 4021, 262], talkGroupName: '', pttHeld: false, heard: [],
};

async function shown(page, patch = {}) {
  await setState(page, { ...connected, ...patch });
  await page.waitForFunction((tg) => document.getElementById('talkgroup').textContent === String(tg),
    patch.talkGroup ?? connected.talkGroup);
  await settle(page);
}

const selects = async (page) => (await calls(page)).filter((c) => c[0] === 'SelectTalkGroup');

describe('talk-group control', () => {
  test('lists the favourites with their keys and the recent groups, the current one marked', async () => {
    await withPage({}, async (page) => {
      await shown(page, { talkGroup: 262, talkGroupName: 'Regional net' });
      assert.equal(await page.textContent('#talkgroup-name'), 'Regional net');
      assert.equal(await page.title(), 'orvalink — Connected — TG 262 Regional net');
      assert.equal(await page.isHidden('#tg-menu'), true);
      await page.click('#tg-button');
      assert.equal(await page.getAttribute('#tg-button', 'aria-expanded'), 'true');
      const rows = (sel) => page.$$eval(sel, (bs) => bs.map((b) => [b.textContent, b.getAttribute('aria-current')]));
      assert.deepEqual(await rows('#tg-favorites button'), [
        ['9990Echo testCtrl+1', null], ['262Regional netCtrl+2', 'true'], ['91Ctrl+3', null],
      ]);
      assert.deepEqual(await rows('#tg-recent button'), [['91', null], ['4021', null], ['262Regional net', 'true']]);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), '262Regional netCtrl+2',
        'the focus starts on the current group');
      await page.screenshot({ path: screenshotPath('page-talkgroups.png') });
    });
  });

  test('a choice takes effect within one poll', async () => {
    await withPage({}, async (page) => {
      await shown(page);
      await clearCalls(page);
      // The poll count when the new group is drawn, against the count at the call.
      await page.evaluate(() => {
        const tg = document.getElementById('talkgroup');
        new MutationObserver(() => {
          if (tg.textContent === '9990' && window.__drawnAt === undefined) window.__drawnAt = window.__fake.polls;
        }).observe(tg, { childList: true, characterData: true, subtree: true });
      });
      await page.click('#tg-button');
      await page.click('#tg-favorites li:first-child button');
      await page.waitForFunction(() => window.__drawnAt !== undefined);
      const polls = await page.evaluate(() => window.__drawnAt - window.__fake.selectedAtPoll);
      assert.ok(polls <= 1, `the new group showed after ${polls} polls`);
      assert.deepEqual(await selects(page), [['SelectTalkGroup', 9990]]);
      assert.equal(await page.isHidden('#tg-menu'), true, 'the menu closes on a choice');

      // A recent group.
      await page.click('#tg-button');
      await page.click('#tg-recent button[data-tg="4021"]');
      await page.waitForFunction(() => document.getElementById('talkgroup').textContent === '4021');
    });
  });

  test('the field joins any number and refuses what is not one', async () => {
    await withPage({}, async (page) => {
      await shown(page);
      await clearCalls(page);
      await page.click('#tg-button');
      for (const bad of ['', '0', 'abc', '12a', '-5', '1.5', '4294967296']) {
        await page.fill('#tg-number', bad);
        await page.press('#tg-number', 'Enter');
        assert.equal(await page.getAttribute('#tg-number', 'aria-invalid'), 'true', JSON.stringify(bad));
        assert.equal(await page.isVisible('#tg-menu'), true);
      }
      await page.fill('#tg-number', ' 4294967295 ');
      await page.click('#tg-join');
      await settle(page);
      assert.deepEqual(await selects(page), [['SelectTalkGroup', 4294967295]]);
      // A space typed in the field is a space, not push-to-talk.
      await page.click('#tg-button');
      await clearCalls(page);
      await page.focus('#tg-number');
      await page.keyboard.press('Space');
      await settle(page);
      assert.deepEqual(await calls(page), []);
    });
  });

  test('Escape and a click elsewhere close the menu without a choice', async () => {
    await withPage({}, async (page) => {
      await shown(page);
      await clearCalls(page);
      await page.click('#tg-button');
      await page.keyboard.press('Escape');
      assert.equal(await page.isHidden('#tg-menu'), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'tg-button');
      await page.click('#tg-button');
      await page.mouse.click(200, 460);
      assert.equal(await page.isHidden('#tg-menu'), true);
      await settle(page);
      assert.deepEqual(await calls(page), [], 'Escape does not cancel anything else either');
    });
  });

  test('last heard names the talk group of an entry from another group', async () => {
    await withPage({}, async (page) => {
      await shown(page, {
        heard: [
          { callsign: 'Q1ABC', ago: 5, seconds: 12, own: false, talkGroup: 91 },
          { callsign: 'Q2DEF', ago: 60, seconds: 3, own: false, talkGroup: 262 },
        ],
      });
      assert.deepEqual(await page.$$eval('#heard .call', (c) => c.map((x) => x.textContent)), ['Q1ABC', 'Q2DEF TG 262']);
    });
  });

  test('screenshot of the control open', async () => {
    await withPage({}, async (page) => {
      await shown(page, {
        talkGroup: 9990, talkGroupName: 'Echo test', recent: [9990, 91, 4021, 262],
        heard: [{ callsign: 'Q1ABC', ago: 40, seconds: 12, own: false, talkGroup: 91 }],
      });
      await page.click('#tg-button');
      await page.waitForTimeout(150);
      const path = screenshotPath('window-talkgroups.png');
      await page.screenshot({ path });
      if (process.env.ORVALINK_DOCS_SHOTS === '1') copyFileSync(path, resolve(docs, 'window-talkgroups.png'));
    });
  });
});

describe('favourite shortcuts', () => {
  test('Ctrl+1 … Ctrl+9 choose the favourite of that place', async () => {
    await withPage({}, async (page) => {
      await shown(page);
      await clearCalls(page);
      await page.keyboard.press('Control+2');
      await page.waitForFunction(() => document.getElementById('talkgroup').textContent === '262');
      await page.keyboard.press('Control+Digit1');
      await page.waitForFunction(() => document.getElementById('talkgroup').textContent === '9990');
      await page.keyboard.press('Control+5');  // no fifth favourite
      await page.keyboard.press('Control+Shift+3');
      await page.keyboard.press('Alt+3');
      await page.keyboard.press('3');
      await settle(page);
      assert.deepEqual(await selects(page), [['SelectTalkGroup', 262], ['SelectTalkGroup', 9990]]);
    });
  });

  test('do nothing while the form is open or push-to-talk is held', async () => {
    await withPage({}, async (page) => {
      await shown(page);
      await clearCalls(page);
      // Space held.
      await page.keyboard.down('Space');
      await page.keyboard.press('Control+2');
      await page.keyboard.up('Space');
      // The button held.
      const box = await page.locator('#ptt').boundingBox();
      await page.mouse.move(box.x + 10, box.y + 10);
      await page.mouse.down();
      await page.keyboard.press('Control+2');
      await page.mouse.up();
      // The global key (the station says a key is held), and while transmitting.
      await shown(page, { pttHeld: true });
      await page.keyboard.press('Control+2');
      await shown(page, { pttHeld: false, transmitting: true });
      await page.keyboard.press('Control+2');
      await shown(page, { transmitting: false });
      // The form.
      await showForm(page, { talkGroup: 91, favorites });
      await page.focus('#callsign-field');
      await page.keyboard.press('Control+2');
      await settle(page);
      assert.deepEqual(await selects(page), []);
      const held = (await calls(page)).map((c) => c[0]);
      assert.deepEqual(held, ['HoldSpace', 'ReleaseSpace', 'HoldButton', 'ReleaseButton'], 'push-to-talk went on as usual');
    });
  });
});

describe('favourites editor', () => {
  const saved = async (page) => {
    await clearCalls(page);
    await page.click('#save');
    await page.waitForFunction(() => window.__fake.calls.some((c) => c[0] === 'Save'));
    return (await calls(page)).find((c) => c[0] === 'Save')[1].favorites;
  };

  test('shows, adds, names, removes and orders the favourites; Save sends them in order', async () => {
    await withPage({}, async (page) => {
      await showForm(page, { talkGroup: 91, favorites });
      const rows = () => page.$$eval('#favorites-list li', (lis) => lis.map((li) =>
        [li.querySelector('.fav-tg').value, li.querySelector('.fav-name').value]));
      assert.deepEqual(await rows(), [['9990', 'Echo test'], ['262', 'Regional net'], ['91', '']]);
      assert.equal(await page.isDisabled('#favorites-list li:first-child .fav-up'), true);
      assert.equal(await page.isDisabled('#favorites-list li:last-child .fav-down'), true);
      assert.deepEqual(await saved(page), favorites);

      await page.click('#favorite-add');
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Favourite 4: talk group');
      await page.keyboard.type('4021');
      await page.fill('#favorites-list li:nth-child(4) .fav-name', 'Club net');
      await page.click('[aria-label="Move favourite 4 up"]');
      await page.click('[aria-label="Remove favourite 1"]');
      await page.click('[aria-label="Move favourite 1 down"]');
      await page.click('#favorite-add');  // left empty: no favourite
      assert.deepEqual(await rows(), [['4021', 'Club net'], ['262', 'Regional net'], ['91', ''], ['', '']]);
      assert.deepEqual(await saved(page), [
        { talkGroup: 4021, name: 'Club net' }, { talkGroup: 262, name: 'Regional net' }, { talkGroup: 91, name: '' },
      ]);
      // A number the page cannot read goes as 0, which the station refuses by name.
      await page.fill('#favorites-list li:nth-child(4) .fav-name', 'Lost');
      assert.deepEqual((await saved(page)).at(-1), { talkGroup: 0, name: 'Lost' });
    });
  });

  test('holds at most twenty favourites', async () => {
    await withPage({}, async (page) => {
      const many = Array.from({ length: 19 }, (_, i) => ({ talkGroup: i + 1, name: '' }));
      await showForm(page, { talkGroup: 1, favorites: many });
      assert.equal(await page.isDisabled('#favorite-add'), false);
      await page.click('#favorite-add');
      assert.equal(await page.isDisabled('#favorite-add'), true);
      await page.click('[aria-label="Remove favourite 20"]');
      assert.equal(await page.isDisabled('#favorite-add'), false);
    });
  });
});

describe('the form on a short screen', () => {
  // A 1366×768 laptop leaves a work area of about 700 px: the shell holds the window to it.
  test('Save and Cancel stay in view and the fields scroll', async () => {
    await withPage({ maxHeight: 700 }, async (page) => {
      const form = {
        host: 'reflector.example.net', port: 5300, callsign: 'Q0XYZ', authKey: 'secret', talkGroup: 91,
        protocol: 'v2', certificateDir: 'certs', enableLogging: true, logFile: '/home/op/orvalink.log', favorites,
      };
      await showForm(page, form, 'port is invalid');
      await page.waitForFunction(() => window.__fake.sizes.length > 0);
      await settle(page);
      const asked = (await page.evaluate(() => window.__fake.sizes))[0];
      assert.ok(asked[1] > 700, `the form wants more than the screen (${asked[1]} px)`);
      const m = await page.evaluate(() => {
        const box = (id) => document.getElementById(id).getBoundingClientRect();
        const fields = document.getElementById('config-fields');
        return {
          viewport: window.innerHeight,
          page: document.documentElement.scrollHeight,
          save: box('save'), cancel: box('cancel'), error: box('config-error'),
          scroll: fields.scrollHeight, client: fields.clientHeight,
        };
      });
      assert.equal(m.viewport, 700);
      assert.ok(m.page <= 700, 'the page itself does not scroll');
      for (const b of [m.save, m.cancel]) assert.ok(b.top >= 0 && b.bottom <= 700, `a button at ${b.top}…${b.bottom}`);
      assert.ok(m.error.top >= 0 && m.error.bottom <= 700, 'the error stays in view');
      assert.ok(m.scroll > m.client, 'the fields scroll');

      // The last field is reached by scrolling (a Tab to it scrolls too), the buttons stay.
      await page.focus('#favorites-list li:last-child .fav-name');
      const after = await page.evaluate(() => ({
        field: document.querySelector('#favorites-list li:last-child .fav-name').getBoundingClientRect(),
        fields: document.getElementById('config-fields').getBoundingClientRect(),
        save: document.getElementById('save').getBoundingClientRect(),
        scrolled: document.getElementById('config-fields').scrollTop,
      }));
      assert.ok(after.scrolled > 0);
      assert.ok(after.field.top >= after.fields.top && after.field.bottom <= after.fields.bottom, 'the field is shown');
      assert.ok(after.save.bottom <= 700);
      await page.screenshot({ path: screenshotPath('page-form-700.png') });

      // Closing gives the earlier size back.
      await setState(page, { configOpen: false });
      await page.waitForSelector('#config', { state: 'hidden' });
      await settle(page);
      assert.deepEqual(await page.evaluate(() => [window.innerWidth, window.innerHeight]), [420, 480]);
    });
  });
});
