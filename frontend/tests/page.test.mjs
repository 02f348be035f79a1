// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The orvalink developers

// Browser tests of the station window against a scripted shell.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  calls, clearCalls, pages, screenshotPath, setConfig, setState, settle, showForm,
} from './harness.mjs';

const { withPage } = pages();

const fullForm = {
  host: 'reflector.example.net', port: 5300, callsign: 'Q0XYZ', authKey: 'secret',
  talkGroup: 91, protocol: 'v3', certificateDir: '/home/op/certs', enableLogging: true,
  logFile: '/home/op/orvalink.log', inputDevice: '', outputDevice: '', micGain: 100, speakerVolume: 100,
  pttKey: '', pttMode: 'hold', favorites: [], autoGain: true, noiseSuppression: true, watch: [], recordDir: '', recordMaxMB: 500,
};

describe('main view', () => {
  test('renders the snapshot: detail line and protocol line', async () => {
    const cases = [
      { name: 'idle with a talker shows the talker', s: { detail: 'Idle', talker: 'Q1ABC' }, detail: 'Q1ABC' },
      { name: 'another detail wins over the talker', s: { detail: 'Protocol error', talker: 'Q1ABC' }, detail: 'Protocol error' },
      { name: 'empty detail with a talker', s: { detail: '', talker: 'Q2DEF' }, detail: 'Q2DEF' },
      { name: 'empty detail and talker show Idle', s: { detail: '', talker: '' }, detail: 'Idle' },
      { name: 'empty protocol leaves the line empty', s: { protocol: '' }, protocol: '' },
      { name: 'protocol v3', s: { protocol: 'v3' }, protocol: 'Protocol v3' },
      { name: 'protocol 2.0', s: { protocol: '2.0', connection: 'Connected' }, protocol: 'Protocol 2.0' },
    ];
    await withPage({}, async (page) => {
      let n = 0;
      for (const c of cases) {
        // A fresh callsign per case tells when this snapshot has been rendered.
        const callsign = `CASE${n++}`;
        await setState(page, { detail: 'Idle', talker: '', protocol: '', connection: 'Connecting', ...c.s, callsign, talkGroup: n });
        await page.waitForFunction((cs) => document.getElementById('callsign').textContent === cs, callsign);
        const got = await page.evaluate(() => ({
          detail: document.getElementById('detail').textContent,
          protocol: document.getElementById('protocol').textContent,
          protocolHeight: document.getElementById('protocol').getBoundingClientRect().height,
          connection: document.getElementById('connection').textContent,
          talkgroup: document.getElementById('talkgroup').textContent,
        }));
        if ('detail' in c) assert.equal(got.detail, c.detail, c.name);
        if ('protocol' in c) assert.equal(got.protocol, c.protocol, c.name);
        assert.ok(got.protocolHeight >= 20, `${c.name}: protocol line keeps its height`);
        assert.equal(got.connection, c.s.connection ?? 'Connecting', c.name);
        assert.equal(got.talkgroup, String(n), c.name);
      }
    });
  });

  test('transmitting and configOpen drive the button', async () => {
    await withPage({}, async (page) => {
      await setState(page, { transmitting: true });
      await page.waitForSelector('#ptt.down');
      assert.equal(await page.isDisabled('#ptt'), false);
      await setState(page, { transmitting: false, configOpen: true });
      await page.waitForSelector('#ptt:not(.down):disabled');
    });
  });

  test('screenshot of the main view', async () => {
    await withPage({}, async (page) => {
      await setState(page, { connection: 'Connected', callsign: 'Q0XYZ', talkGroup: 91, protocol: '3.0', talker: 'Q1ABC' });
      await page.waitForFunction(() => document.getElementById('detail').textContent === 'Q1ABC');
      await page.screenshot({ path: screenshotPath('page-main.png') });
    });
  });

  test('follows the snapshot: one ask at a time for a change, at most ten a second', async () => {
    await withPage({}, async (page) => {
      // The page's first ask is answered at once: it has no snapshot to compare with.
      await page.waitForFunction(() => window.__fake.stateArgs.length >= 3);
      const first = await page.evaluate(() => window.__fake.stateArgs.slice(0, 3));
      assert.deepEqual(first, [null, { changed: true }, { changed: true }]);
      // The test's own State: answers at once, holds the answer, or fails, as told.
      await page.evaluate(() => {
        const t = { mode: 'now', asks: [], pending: [] };
        window.__follow = t;
        window.orvalink.App.State = (arg) => {
          t.asks.push([performance.now(), JSON.parse(JSON.stringify(arg ?? null))]);
          if (t.mode === 'fail') return Promise.reject(new Error('down'));
          if (t.mode === 'hold') return new Promise((resolve) => t.pending.push(resolve));
          return Promise.resolve(JSON.parse(JSON.stringify(window.__fake.state)));
        };
      });
      const asksIn = (ms) => page.evaluate(async (ms) => {
        const t = window.__follow;
        const from = t.asks.length;
        await new Promise((r) => setTimeout(r, ms));
        return t.asks.slice(from);
      }, ms);

      const quick = await asksIn(1000);
      assert.ok(quick.length >= 5 && quick.length <= 11, `${quick.length} asks in 1 s of instant answers`);
      for (const [, arg] of quick) assert.deepEqual(arg, { changed: true });

      // A held answer: no second ask while it is out; when it comes, it is drawn and the
      // page asks again.
      await page.evaluate(() => { window.__follow.mode = 'hold'; });
      await page.waitForFunction(() => window.__follow.pending.length === 1);
      assert.equal((await asksIn(600)).length, 0, 'no ask beside the held one');
      await page.evaluate(() => window.__follow.pending.shift()({ ...window.__fake.state, callsign: 'HELD1' }));
      await page.waitForFunction(() => document.getElementById('callsign').textContent === 'HELD1');
      await page.waitForFunction(() => window.__follow.pending.length === 1);
      // The wall clock set back an hour while an ask is out does not hold up the next.
      await page.evaluate(() => {
        const t = window.__follow;
        const real = Date.now.bind(Date);
        Date.now = () => real() - 3600e3;
        t.pending.shift()({ ...window.__fake.state, callsign: 'HELD2' });
      });
      await page.waitForFunction(() => document.getElementById('callsign').textContent === 'HELD2');
      await page.waitForFunction(() => window.__follow.pending.length === 1, null, { timeout: 2000 });

      // The next held ask fails, as the ones after it do: they are retried at the same pace.
      await page.evaluate(() => {
        const t = window.__follow;
        t.mode = 'fail';
        t.pending.shift()(Promise.reject(new Error('down')));
      });
      const failed = await asksIn(1000);
      assert.ok(failed.length >= 5 && failed.length <= 11, `${failed.length} asks in 1 s of failures`);
      await page.evaluate(() => { window.__follow.mode = 'now'; });
      await setState(page, { callsign: 'BACK1' });
      await page.waitForFunction(() => document.getElementById('callsign').textContent === 'BACK1');
    });
  });

  test('a hidden window follows once a second, and at once when it is shown again', async () => {
    await withPage({}, async (page) => {
      await page.waitForFunction(() => window.__fake.stateArgs.length >= 2);
      // Answers at once, with the time of each ask; the page is told it is hidden or
      // shown as the web view tells it when the window is minimised or restored.
      await page.evaluate(() => {
        const t = { asks: [], hidden: false };
        window.__follow = t;
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => t.hidden });
        window.orvalink.App.State = () => {
          t.asks.push(performance.now());
          return Promise.resolve(JSON.parse(JSON.stringify(window.__fake.state)));
        };
        t.show = (hidden) => {
          t.hidden = hidden;
          t.shownAt = performance.now();
          document.dispatchEvent(new Event('visibilitychange'));
        };
      });
      await page.evaluate(() => window.__follow.show(true));
      await page.waitForTimeout(300);  // the ask due when it was hidden
      const hidden = await page.evaluate(async () => {
        const t = window.__follow;
        const from = t.asks.length;
        await new Promise((r) => setTimeout(r, 2500));
        return t.asks.length - from;
      });
      assert.ok(hidden >= 2 && hidden <= 3, `${hidden} asks in 2.5 s while hidden`);
      const shown = await page.evaluate(async () => {
        const t = window.__follow;
        const from = t.asks.length;
        t.show(false);
        await new Promise((r) => setTimeout(r, 1000));
        return { first: t.asks[from] - t.shownAt, count: t.asks.length - from };
      });
      assert.ok(shown.first < 50, `first ask ${shown.first} ms after it was shown`);
      assert.ok(shown.count >= 5, `${shown.count} asks in 1 s once shown`);
      await setState(page, { callsign: 'SHOWN1' });
      await page.waitForFunction(() => document.getElementById('callsign').textContent === 'SHOWN1');
    });
  });

  test('the gear asks the station to open the form', async () => {
    await withPage({}, async (page) => {
      await page.click('#gear');
      await settle(page);
      assert.deepEqual(await calls(page), [['OpenConfig']]);
      assert.equal(await page.isHidden('#config'), true, 'the form waits for the snapshot');
    });
  });

  test('without the shell the page loads and stays passive', async () => {
    await withPage({ bound: false }, async (page) => {
      await page.click('#gear');
      await page.keyboard.press('Space');
      await page.mouse.move(200, 300);
      await page.hover('#ptt');
      await page.mouse.down();
      await page.mouse.up();
      await settle(page);
      assert.equal(await page.textContent('#connection'), 'Disconnected');
      assert.equal(await page.textContent('#detail'), 'Idle');
      assert.equal(await page.isHidden('#config'), true);
    });
  });
});

describe('push-to-talk', () => {
  test('Space held with key repeat sends one HoldSpace and one ReleaseSpace', async () => {
    await withPage({}, async (page) => {
      await settle(page);
      for (let i = 0; i < 5; i++) await page.keyboard.down('Space');  // later downs repeat
      await page.keyboard.up('Space');
      await settle(page);
      assert.deepEqual(await calls(page), [['HoldSpace'], ['ReleaseSpace']]);
    });
  });

  test('Space does not press a focused button or scroll', async () => {
    await withPage({}, async (page) => {
      await page.focus('#gear');
      await page.keyboard.press('Space');
      await settle(page);
      assert.deepEqual(await calls(page), [['HoldSpace'], ['ReleaseSpace']], 'no OpenConfig from the focused gear');
    });
  });

  test('Space types in the form\'s text fields and sends nothing', async () => {
    // An auth key or a path may hold spaces.
    const fields = ['#host', '#port', '#callsign-field', '#authKey', '#talkGroup', '#certificateDir', '#logFile'];
    await withPage({}, async (page) => {
      await showForm(page, { host: 'ab', callsign: 'ab', authKey: 'ab', certificateDir: 'ab', logFile: 'ab' });
      for (const f of fields) {
        await page.fill(f, 'ab');
        await page.focus(f);
        await page.keyboard.press('End');
        await page.keyboard.press('Space');
        await page.keyboard.type('c');
        assert.equal(await page.inputValue(f), 'ab c', f);
      }
      await page.click('#auth-toggle');  // the key shown as plain text
      await page.fill('#authKey', 'ab');
      await page.focus('#authKey');
      await page.keyboard.press('End');
      await page.keyboard.press('Space');
      assert.equal(await page.inputValue('#authKey'), 'ab ');
      await settle(page);
      assert.deepEqual(await calls(page), []);
    });
  });

  test('Space on the form\'s other controls does nothing', async () => {
    await withPage({}, async (page) => {
      await showForm(page, { enableLogging: false });
      for (const f of ['#enableLogging', '#cancel', '#auth-toggle', '#save']) {
        await page.focus(f);
        await page.keyboard.press('Space');
      }
      await settle(page);
      assert.deepEqual(await calls(page), []);
      assert.equal(await page.isChecked('#enableLogging'), false);
      assert.equal(await page.getAttribute('#authKey', 'type'), 'password');
    });
  });

  test('a held Space is released when the window loses the focus or the page is hidden', async () => {
    const cases = [
      { name: 'window loses the focus', release: true,
        act: () => window.dispatchEvent(new FocusEvent('blur')) },
      { name: 'page hidden', release: true,
        act: () => {
          Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
          document.dispatchEvent(new Event('visibilitychange'));
        } },
      { name: 'page shown again', release: false,
        act: () => {
          Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
          document.dispatchEvent(new Event('visibilitychange'));
        } },
      { name: 'focus moves inside the page', release: false,
        act: () => document.getElementById('ptt').focus() },
    ];
    for (const c of cases) {
      await withPage({}, async (page) => {
        await page.focus('#gear');
        await page.keyboard.down('Space');
        await page.evaluate(c.act);
        await settle(page);
        const want = c.release ? [['HoldSpace'], ['ReleaseSpace']] : [['HoldSpace']];
        assert.deepEqual(await calls(page), want, c.name);
        await page.keyboard.up('Space');
        await settle(page);
        assert.deepEqual(await calls(page), [['HoldSpace'], ['ReleaseSpace']], `${c.name}: one release in all`);
      });
    }
  });

  test('a Space held when the form opens is still released', async () => {
    await withPage({}, async (page) => {
      await settle(page);
      await page.keyboard.down('Space');
      await showForm(page);
      await page.keyboard.up('Space');
      await settle(page);
      assert.deepEqual(await calls(page), [['HoldSpace'], ['ReleaseSpace']]);
    });
  });

  test('a press on the disabled button sends nothing but its release sends ReleaseButton', async () => {
    await withPage({}, async (page) => {
      // The station reports the form open but Config does not: the main view stays, with
      // the button disabled.
      await setConfig(page, { open: false });
      await setState(page, { configOpen: true });
      await page.waitForSelector('#ptt:disabled');
      await clearCalls(page);
      await page.hover('#ptt');
      await page.mouse.down();
      await settle(page);
      assert.deepEqual(await calls(page), []);
      await page.mouse.up();
      await settle(page);
      assert.deepEqual(await calls(page), [['ReleaseButton']]);
    });
  });

  test('a press holds the button and a release anywhere lets it go', async () => {
    await withPage({}, async (page) => {
      await settle(page);
      await page.hover('#ptt');
      await page.mouse.down();
      await page.mouse.move(10, 10);  // off the button: the capture keeps the release
      await settle(page);
      assert.deepEqual(await calls(page), [['HoldButton']]);
      await page.mouse.up();
      await settle(page);
      assert.deepEqual(await calls(page), [['HoldButton'], ['ReleaseButton']]);
    });
  });
});

describe('configuration form', () => {
  test('filling shows the form values; protocol other than v3 shows v2', async () => {
    const cases = [
      { form: fullForm, want: { host: 'reflector.example.net', port: '5300', callsign: 'Q0XYZ', talkGroup: '91', protocol: 'v3', logging: true } },
      { form: { protocol: '' }, want: { host: '', port: '0', callsign: '', talkGroup: '0', protocol: 'v2', logging: false } },
      { form: { protocol: 'V3', port: 0 }, want: { port: '0', protocol: 'v2' } },
      { form: { protocol: 'v2' }, want: { protocol: 'v2' } },
    ];
    for (const c of cases) {
      await withPage({}, async (page) => {
        await showForm(page, c.form);
        const got = {
          host: await page.inputValue('#host'),
          port: await page.inputValue('#port'),
          callsign: await page.inputValue('#callsign-field'),
          talkGroup: await page.inputValue('#talkGroup'),
          protocol: await page.inputValue('#protocol-field'),
          logging: await page.isChecked('#enableLogging'),
        };
        for (const k of Object.keys(c.want)) assert.equal(got[k], c.want[k], `${JSON.stringify(c.form)}: ${k}`);
        assert.equal(await page.isHidden('main'), true, 'the main view is hidden');
      });
    }
  });

  test('Save sends the form with numbers read by the page rule', async () => {
    const cases = [
      [' 25 ', 25], ['', 0], ['abc', 0], ['1.5', 0], ['1e3', 1000], ['   ', 0], ['-7', -7],
    ];
    await withPage({}, async (page) => {
      await showForm(page, fullForm);
      await page.fill('#host', ' spaced host ');
      for (const [text, want] of cases) {
        await clearCalls(page);
        await page.fill('#port', text);
        await page.fill('#talkGroup', text);
        await page.click('#save');
        await page.waitForFunction(() => window.__fake.calls.some((c) => c[0] === 'Save'));
        const save = (await calls(page)).find((c) => c[0] === 'Save');
        assert.equal(save[1].port, want, `port ${JSON.stringify(text)}`);
        assert.equal(save[1].talkGroup, want, `talkGroup ${JSON.stringify(text)}`);
      }
      const save = (await calls(page)).find((c) => c[0] === 'Save')[1];
      assert.deepEqual(Object.keys(save).sort(), Object.keys(fullForm).sort());
      assert.equal(save.host, ' spaced host ', 'texts are sent as typed');
      assert.equal(save.protocol, 'v3');
      assert.equal(save.enableLogging, true);
      assert.equal(save.logFile, fullForm.logFile);
    });
  });

  test('Enter in a field submits without reloading the page', async () => {
    await withPage({}, async (page) => {
      await showForm(page, fullForm);
      await page.evaluate(() => { window.__marker = 1; });
      await page.focus('#callsign-field');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => window.__fake.calls.some((c) => c[0] === 'Save'));
      assert.equal(await page.evaluate(() => window.__marker), 1);
    });
  });

  test('the auth key toggle shows and hides the key; a new fill hides it again', async () => {
    await withPage({}, async (page) => {
      await showForm(page, fullForm);
      assert.equal(await page.getAttribute('#authKey', 'type'), 'password');
      await page.click('#auth-toggle');
      assert.equal(await page.getAttribute('#authKey', 'type'), 'text');
      assert.equal(await page.textContent('#auth-toggle'), 'Hide');
      await page.click('#auth-toggle');
      assert.equal(await page.getAttribute('#authKey', 'type'), 'password');
      assert.equal(await page.textContent('#auth-toggle'), 'Show');
      await page.click('#auth-toggle');
      await setState(page, { configOpen: false });
      await page.waitForSelector('#config', { state: 'hidden' });
      await showForm(page, fullForm);
      assert.equal(await page.getAttribute('#authKey', 'type'), 'password');
      assert.equal(await page.textContent('#auth-toggle'), 'Show');
    });
  });

  test('Escape cancels only while the form is shown; Cancel does too', async () => {
    await withPage({}, async (page) => {
      await settle(page);
      await page.keyboard.press('Escape');
      await settle(page);
      assert.deepEqual(await calls(page), []);
      await showForm(page, fullForm);
      await page.keyboard.press('Escape');
      await page.click('#cancel');
      await settle(page);
      assert.deepEqual(await calls(page), [['CancelConfig'], ['CancelConfig']]);
      assert.equal(await page.isVisible('#config'), true, 'the form closes only through a snapshot');
    });
  });

  test('opening fits the window, an error re-fits, closing restores the size from before', async () => {
    await withPage({}, async (page) => {
      const formHeight = () => page.evaluate(() => Math.ceil(document.getElementById('config-form').getBoundingClientRect().height));
      const sizes = () => page.evaluate(() => window.__fake.sizes);
      const viewport = () => page.evaluate(() => [window.innerWidth, window.innerHeight]);

      await showForm(page, fullForm);
      await page.waitForFunction(() => window.__fake.sizes.length > 0);
      await settle(page);
      const first = await formHeight();
      assert.ok(first + 32 > 480, 'the form is taller than the window');
      assert.deepEqual((await sizes())[0], [420, first + 32]);
      assert.deepEqual(await viewport(), [420, first + 32]);
      await page.screenshot({ path: screenshotPath('page-form.png') });

      // A failed Save shows the station's error and fits the window again.
      await page.evaluate(() => {
        window.__fake.saveError = 'port is invalid';
        window.__fake.config.error = 'port is invalid';
      });
      const fits = (await sizes()).length;
      await page.click('#save');
      await page.waitForSelector('#config-error:not([hidden])');
      assert.equal(await page.textContent('#config-error'), 'port is invalid');
      await page.waitForFunction((n) => window.__fake.sizes.length > n, fits);
      await settle(page);
      const second = await formHeight();
      assert.ok(second > first, 'the error makes the form taller');
      assert.deepEqual(await viewport(), [420, second + 32]);
      await page.screenshot({ path: screenshotPath('page-form-error.png') });

      // Closing gives back the size from before the first fit.
      await setState(page, { configOpen: false });
      await page.waitForSelector('#config', { state: 'hidden' });
      await settle(page);
      assert.deepEqual((await sizes()).at(-1), [420, 480]);
      assert.deepEqual(await viewport(), [420, 480]);
      assert.equal(await page.isHidden('#config-error'), true);
      assert.equal(await page.textContent('#config-error'), '');
      assert.equal(await page.evaluate(() => document.body.classList.contains('config-open')), false);
    });
  });

  test('an error shown at opening is part of the first fit', async () => {
    await withPage({}, async (page) => {
      await showForm(page, {}, 'the file could not be read');
      await page.waitForFunction(() => window.__fake.sizes.length > 0);
      assert.equal(await page.textContent('#config-error'), 'the file could not be read');
      const h = await page.evaluate(() => Math.ceil(document.getElementById('config-form').getBoundingClientRect().height));
      assert.deepEqual((await page.evaluate(() => window.__fake.sizes))[0], [420, h + 32]);
    });
  });

  test('without window operations the form opens and nothing is resized', async () => {
    await withPage({ windowOps: false }, async (page) => {
      await showForm(page, fullForm, 'host is empty');
      await settle(page);
      assert.deepEqual(await page.evaluate(() => [window.innerWidth, window.innerHeight]), [420, 480]);
      assert.deepEqual(await page.evaluate(() => window.__fake.sizes), []);
    });
  });
});
