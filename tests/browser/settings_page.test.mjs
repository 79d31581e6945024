// Drives the settings page in headless Chromium the way a person would:
// settings_page_server runs the real web server, settings routes and
// controller in a temporary HOME, and the test clicks the page's own
// controls. Covers every section, a privacy change that survives a reload,
// adding and removing an auto-accept rule from the catalogue while a second
// tab follows over the state stream, the Telegram sign-in dialog through its
// three steps, the keyboard, and what the page draws for states the server
// rarely reaches (busy rows, a missing icon, an unsafe update link). Leaves a
// screenshot of each section in $CORVANE_ARTEFACTS.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchChromium, loadChromium, signInThrough, DEADLINE_MS } from './chromium.mjs';
import { TestServer, requiredServer } from './test_server.mjs';

const SERVER = requiredServer('CORVANE_SETTINGS_PAGE_SERVER', 'settings_page_server');
await loadChromium();

const ARTEFACTS = process.env.CORVANE_ARTEFACTS ?? path.dirname(SERVER);
const NAV = ['General', 'Connectors', 'Auto-accept', 'Privacy Filter', 'Audit Log', 'About'];

const server = new TestServer(SERVER, 'settings_page_server', {
  CORVANE_TELEGRAM_API_ID: '12345',
  CORVANE_TELEGRAM_API_HASH: 'test-hash',
});
let origin;
let context;
let page;
const dialogs = [];
const posts = [];

before(async () => {
  await server.start('corvane-settings-page-');
  origin = server.origin;

  context = await launchChromium(path.join(server.root, 'chromium'), { viewport: { width: 1100, height: 800 } });
  context.setDefaultTimeout(DEADLINE_MS);
  await context.grantPermissions(['notifications', 'clipboard-read', 'clipboard-write'], { origin });
  await signInThrough(context, server.info.sign_in);
  page = await open();
  fs.mkdirSync(ARTEFACTS, { recursive: true });
});

after(async () => {
  await context?.close();
  await server.stop();
});

// A new tab on `where`, recording its dialogs and settings posts.
// `live: false` keeps the state stream away, for tabs that draw crafted
// states a late push from the server would otherwise overwrite.
async function open(where = '/settings', { live = true } = {}) {
  const tab = await context.newPage();
  if (!live) await tab.route((url) => url.pathname === '/api/state/stream', (route) => route.abort());
  tab.on('dialog', async (dialog) => {
    dialogs.push({ type: dialog.type(), message: dialog.message() });
    await dialog.dismiss();
  });
  tab.on('request', (request) => {
    const url = new URL(request.url());
    if (request.method() === 'POST' && url.pathname.startsWith('/api/settings/')) {
      posts.push({ path: url.pathname, body: request.postDataJSON() });
    }
  });
  await tab.goto(`${origin}${where}`);
  await tab.waitForSelector('.cvs-nav');
  return tab;
}

// A push that redraws the page between a click's press and release swallows
// the click, as it would a person's: then click again.
async function show(tab, section) {
  const item = `.cvs-nav-item[data-value="${section}"]`;
  const deadline = Date.now() + DEADLINE_MS;
  for (;;) {
    await tab.click(item);
    try {
      await tab.waitForSelector(`${item}[aria-selected="true"]`, { timeout: 5_000 });
      return;
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
  }
}

// Clicks and waits for the server's answer to that post to be rendered.
async function clickAndAnswer(tab, selector, action) {
  const answered = tab.waitForResponse((r) => new URL(r.url()).pathname === `/api/settings/${action}`);
  await tab.click(selector);
  const response = await answered;
  assert.equal(response.status(), 200, `${action}: ${await response.text()}`);
  await response.finished();
  // The bridge renders after reading the body; one frame later it is drawn.
  await tab.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
}

// Polls a condition on this side of the browser.
async function until(condition, what, timeout = DEADLINE_MS) {
  const deadline = Date.now() + timeout;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const texts = (tab, selector) => tab.$$eval(selector, (els) => els.map((el) => el.textContent.trim()));
const postsOf = (action) => posts.filter((p) => p.path === `/api/settings/${action}`);
const shot = (tab, name) => tab.screenshot({ path: path.join(ARTEFACTS, name), fullPage: true });

describe('the settings page in Chromium', () => {
  test('opens on General with every card, and posts the notification detail level', async () => {
    assert.deepEqual(await texts(page, '.cvs-nav-item'), NAV);
    assert.equal(await page.innerText('.cvs-nav-version'), 'Corvane 0.1.0');
    assert.deepEqual(await texts(page, '.cvs-card h2'),
      ['Approval Notifications', 'PII Detection Gate', 'Security', 'Check for Updates', 'Organization Configuration']);
    assert.equal(await page.innerText('.cvs-card:first-of-type .cvs-row-desc'), 'Enabled', 'permission granted');
    assert.match(await page.innerText('.cvs-main'),
      /Off\. Add a passkey above first, then come back here to require it for every write approval\./);
    assert.equal(await page.getAttribute('a[href="/security"]', 'href'), '/security');
    assert.match(await page.innerText('.cvs-main'), /Install Organization Config…\s*Not installed/);
    assert.match(await page.innerText('.cvs-main'), /Just the pending count -- "1 approval pending"\./);

    await clickAndAnswer(page, '[role="radio"]:text-is("Standard")', 'set_notifications_detail');
    assert.deepEqual(postsOf('set_notifications_detail').at(-1).body.level, 'standard');
    assert.equal(await page.getAttribute('[role="radio"]:text-is("Standard")', 'aria-checked'), 'true');
    assert.match(await page.innerText('.cvs-main'), /Adds connector, tool, and read\/write direction\./);
    await shot(page, 'settings-general.png');
  });

  test('turning detection off fades and disables its categories', async () => {
    const main = '[aria-label="PII Detection Gate"]';
    const ip = '[aria-label="Detect IP addresses"]';
    await clickAndAnswer(page, main, 'toggle_pii_detection');
    assert.equal(await page.getAttribute(main, 'aria-checked'), 'false');
    assert.equal(await page.isDisabled(ip), true);
    assert.equal(await page.$eval(ip, (el) => el.closest('.cvs-row').classList.contains('cvs-faded')), true);
    const before = posts.length;
    await page.click(ip, { force: true });
    assert.equal(posts.length, before, 'a disabled category posts nothing');

    await clickAndAnswer(page, main, 'toggle_pii_detection');
    assert.equal(await page.getAttribute(main, 'aria-checked'), 'true');
    assert.equal(await page.isEnabled(ip), true);
    await clickAndAnswer(page, ip, 'toggle_pii_category');
    assert.equal(postsOf('toggle_pii_category').at(-1).body.category_key, 'detect_ip_addresses');
    assert.equal(await page.getAttribute(ip, 'aria-checked'), 'false');
  });

  test('a privacy category set to Block stays blocked after a reload', async () => {
    await show(page, 'privacy');
    assert.deepEqual(await texts(page, '.cvs-subnav-item'),
      ['Gmail', 'Drive & Sheets', 'Slack', 'Contacts', 'Tasks', 'Confluence', 'Calendar']);
    assert.equal(await page.innerText('.cvs-head h1'), 'Gmail');
    const block = '[role="radiogroup"][aria-label="Message body"] [role="radio"]:text-is("Block")';
    assert.equal(await page.getAttribute(block, 'aria-checked'), 'false');
    await clickAndAnswer(page, block, 'set_category_policy');
    const body = postsOf('set_category_policy').at(-1).body;
    assert.deepEqual([body.group, body.category, body.policy], ['privacy', 'body', 'block']);
    assert.equal(await page.getAttribute(block, 'aria-checked'), 'true');
    assert.equal(await page.$eval(block, (el) => el.classList.contains('cvs-pol-block')), true);
    await shot(page, 'settings-privacy.png');

    await page.reload();
    await show(page, 'privacy');
    assert.equal(await page.getAttribute(block, 'aria-checked'), 'true');
    assert.equal(await page.getAttribute(
      '[role="radiogroup"][aria-label="Attachment metadata"] [role="radio"]:text-is("Redact")', 'aria-checked'), 'true');

    await page.click('.cvs-subnav-item[data-value="calendar"]');
    assert.equal(await page.innerText('.cvs-head h1'), 'Calendar');
    const freeBusy = '[aria-label="Show full event details in free/busy"]';
    assert.equal(await page.getAttribute(freeBusy, 'aria-checked'), 'true');
    await clickAndAnswer(page, freeBusy, 'toggle_calendar_free_busy');
    assert.equal(await page.getAttribute(freeBusy, 'aria-checked'), 'false');
    assert.equal(await page.innerText('.cvs-head h1'), 'Calendar', 'the selected group survives the re-render');
  });

  test('adds and removes a rule from the catalogue while a second tab follows live', async () => {
    const second = await open('/settings');
    await show(second, 'auto_accept');
    await show(page, 'auto_accept');
    assert.equal(await page.innerText('.cvs-rules'), 'No auto-accept rules configured yet -- add one below.');

    await page.selectOption('#cvs-aa-group', 'calendar.calendar');
    assert.equal(await page.getAttribute('#cvs-aa-value', 'placeholder'), 'primary');
    assert.deepEqual(await texts(page, '.cvs-verb'), ['read', 'create', 'update', 'share', 'delete']);
    const before = postsOf('add_policy_rule').length;
    await page.click('[data-ui="aa-add"]');
    assert.equal(postsOf('add_policy_rule').length, before, 'no verb checked: nothing posted');

    await page.fill('#cvs-aa-value', 'primary');
    await page.click('.cvs-verb[data-value="read"]');
    assert.equal(await page.getAttribute('.cvs-verb[data-value="read"]', 'aria-checked'), 'true');
    assert.equal(await page.inputValue('#cvs-aa-value'), 'primary', 'the value survives the re-render');
    await clickAndAnswer(page, '[data-ui="aa-add"]', 'add_policy_rule');
    const body = postsOf('add_policy_rule').at(-1).body;
    assert.deepEqual([body.group, body.value, body.verbs], ['calendar.calendar', 'primary', ['read']]);
    assert.equal(await page.inputValue('#cvs-aa-value'), '');
    assert.equal(await page.getAttribute('.cvs-verb[data-value="read"]', 'aria-checked'), 'false');

    await page.waitForSelector('.cvs-rule');
    const sentence = await page.innerText('.cvs-rule-sentence');
    assert.ok(sentence.length > 0);
    await second.waitForSelector('.cvs-rule');
    assert.equal(await second.innerText('.cvs-rule-sentence'), sentence, 'the second tab re-rendered live');
    assert.equal(await second.getAttribute('.cvs-nav-item[data-value="auto_accept"]', 'aria-selected'), 'true');

    const rule = await page.$eval('.cvs-rule', (el) => el.textContent);
    assert.match(rule, /▸ Unblocks \d+ tools?/);
    assert.match(rule, /Never matched -- consider removing it\./);
    assert.match(rule, /Right-click to copy/);
    await page.click('.cvs-expand');
    assert.match(await page.innerText('.cvs-expand'), /^▾ Unblocks/);
    assert.ok((await page.innerText('.cvs-tools')).length > 0);

    // The note lasts under a second, so it is caught as it is added rather
    // than looked for after the click returns.
    await page.evaluate(() => {
      window.copiedNotes = [];
      new MutationObserver((records) => {
        for (const record of records) {
          for (const node of record.addedNodes) {
            if (node instanceof Element && node.classList.contains('cvs-copied')) window.copiedNotes.push(node.textContent);
          }
        }
      }).observe(document.body, { childList: true });
    });
    await page.click('.cvs-rule', { button: 'right' });
    await page.waitForFunction(() => window.copiedNotes.length > 0);
    assert.deepEqual(await page.evaluate(() => window.copiedNotes), ['Copied ID']);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'primary');
    await page.waitForSelector('.cvs-copied', { state: 'detached' });

    // Typing keeps the focus and caret in the filter field.
    await page.click('#cvs-aa-search');
    await page.keyboard.type('zz');
    assert.equal(await page.innerText('.cvs-rules'), 'No rules match this filter.');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cvs-aa-search');
    assert.equal(await page.inputValue('#cvs-aa-search'), 'zz');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Backspace');
    await page.keyboard.type('primary');
    assert.equal((await page.$$('.cvs-rule')).length, 1);
    await page.fill('#cvs-aa-search', '');

    await page.click('.cvs-filter[data-value="destructive"]');
    assert.equal(await page.innerText('.cvs-rules'), 'No rules match this filter.');
    await page.click('.cvs-filter[data-value="read"]');
    assert.equal((await page.$$('.cvs-rule')).length, 1, 'a read rule matches the read family');
    await page.click('.cvs-filter[data-value="destructive"]');
    await page.click('.cvs-filter[data-value="read"]');
    await shot(page, 'settings-auto-accept.png');

    await clickAndAnswer(page, '.cvs-rule .cvs-btn-danger', 'remove_policy_rule');
    assert.equal(await page.innerText('.cvs-rules'), 'No auto-accept rules configured yet -- add one below.');
    await second.waitForSelector('.cvs-rule', { state: 'detached' });
    await second.close();
  });

  test('the Connectors section: welcome card, status pills, switches and the error banner', async () => {
    await show(page, 'connectors');
    assert.equal(await page.innerText('.cvs-welcome h2'), 'Welcome to Corvane');
    const labels = await texts(page, '.cvs-conn-label');
    assert.deepEqual(labels, ['Gmail', 'Drive', 'Contacts', 'Calendar', 'Tasks', 'Slack', 'Jira', 'Confluence',
      'Salesforce', 'Telegram']);
    assert.equal((await page.$$('.cvs-icon img')).length, 10);
    const pill = (key) => page.innerText(`.cvs-conn[data-connector="${key}"] .cvs-pill`);
    assert.equal(await pill('gmail'), 'Not connected');
    assert.equal(await pill('slack'), 'Organization config missing');
    assert.equal(await pill('telegram'), 'Not connected');

    const slackSwitch = '.cvs-conn[data-connector="slack"] [role="switch"]';
    await clickAndAnswer(page, slackSwitch, 'disable_connector');
    assert.equal(await pill('slack'), 'Disabled');
    assert.equal(await page.getAttribute(slackSwitch, 'aria-checked'), 'false');
    await clickAndAnswer(page, slackSwitch, 'enable_connector');
    assert.equal(await page.getAttribute(slackSwitch, 'aria-checked'), 'true');
    assert.deepEqual(postsOf('enable_connector').at(-1).body.connector, 'slack');

    // Each sign-in control is named for its connector.
    const names = await page.$$eval('.cvs-conn .cvs-link', (all) => all.map((b) => b.getAttribute('aria-label')));
    assert.deepEqual(names, ['Gmail', 'Drive', 'Contacts', 'Calendar', 'Tasks', 'Slack', 'Jira', 'Confluence',
      'Salesforce', 'Telegram'].map((label) => `Authenticate ${label}…`));

    // The bundle lacks Google's client secret: the refusal is shown on the
    // row of the connector that was tried, not as the page's error.
    const refusal = "The 'google' section of the installed organization config bundle has no client_secret.";
    const rowError = (key) => `[data-sign-in-error="${key}"]`;
    await clickAndAnswer(page, '[aria-label="Authenticate Gmail…"]', 'authenticate_connector');
    assert.equal(await page.innerText(rowError('gmail')), refusal);
    assert.equal(await page.$('.cvs-error'), null);
    await shot(page, 'settings-connectors.png');
    await clickAndAnswer(page, '[aria-label="Authenticate Drive…"]', 'authenticate_connector');
    assert.deepEqual(await page.$$eval('[data-sign-in-error]', (all) => all.map((e) => e.dataset.signInError)),
      ['gmail', 'drive'], 'each refusal stays on its own row');
    // A reload still says why, rather than only "Not connected".
    await page.reload();
    await show(page, 'connectors');
    assert.equal(await page.innerText(rowError('drive')), refusal);

    await page.click('[data-ui="welcome-dismiss"]');
    assert.equal(await page.$('.cvs-welcome'), null);
    await page.reload();
    await show(page, 'connectors');
    assert.notEqual(await page.$('.cvs-welcome'), null, 'a reload shows the welcome card again');
  });

  test('the Telegram dialog walks phone, code and password, then closes on success', async () => {
    await show(page, 'connectors');
    await page.click('.cvs-conn[data-connector="telegram"] .cvs-link');
    await page.waitForSelector('[role="dialog"]');
    assert.equal(await page.innerText('#cvs-tg-title'), 'Sign in to Telegram');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cvs-tg-input');
    assert.equal(await page.getAttribute('#cvs-tg-input', 'placeholder'), '+1234567890');
    assert.equal(postsOf('telegram_start_auth').length, 0, 'opening the dialog posts nothing');

    await page.keyboard.type('+15550100');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('cvs-tg-title')?.textContent === 'Enter verification code');
    assert.deepEqual(postsOf('telegram_start_auth').at(-1).body.phone, '+15550100');
    await page.screenshot({ path: path.join(ARTEFACTS, 'settings-telegram.png') });  // the dialog is fixed to the viewport

    await page.fill('#cvs-tg-input', '00000');
    await page.click('[data-ui="telegram-submit"]');
    await page.waitForFunction(() => document.querySelector('.cvs-dialog .cvs-error-text')?.textContent === 'That code is not valid.');
    assert.equal(await page.innerText('#cvs-tg-title'), 'Enter verification code', 'a failed step stays open');

    await page.fill('#cvs-tg-input', '12345');
    await page.click('[data-ui="telegram-submit"]');
    await page.waitForFunction(() => document.getElementById('cvs-tg-title')?.textContent === 'Two-step verification');
    assert.equal(await page.getAttribute('#cvs-tg-input', 'type'), 'password');

    await page.fill('#cvs-tg-input', 'secret');
    await page.click('[data-ui="telegram-submit"]');
    await page.waitForSelector('[role="dialog"]', { state: 'detached' });
    await page.waitForFunction(
      () => document.querySelector('.cvs-conn[data-connector="telegram"] .cvs-pill')?.textContent === 'Connected');
    assert.equal(await page.$('.cvs-welcome'), null, 'no welcome card once a connector is signed in');
    assert.equal(await page.innerText('.cvs-conn[data-connector="telegram"] .cvs-link'), 'Reconnect…');
  });

  test('Escape closes the Telegram dialog like Cancel', async () => {
    await page.click('.cvs-conn[data-connector="telegram"] .cvs-link');
    await page.waitForSelector('[role="dialog"]');
    const before = postsOf('telegram_cancel_auth').length;
    await page.keyboard.press('Escape');
    assert.equal(await page.$('[role="dialog"]'), null);
    await until(() => postsOf('telegram_cancel_auth').length > before, 'the cancel post');
    assert.equal(postsOf('telegram_cancel_auth').length, before + 1);
  });

  test('the Audit Log lists recent decisions and sets the log level', async () => {
    await show(page, 'audit');
    assert.match(await page.innerText('.cvs-main'), /logs\/audit\/\d{4}-W\d{2}\.jsonl → \d{4}-W\d{2}\.xlsx/);
    const badges = await page.$$eval('.cvs-entry', (rows) => rows.map((row) => [
      row.querySelector('.cvs-entry-conn').textContent, row.querySelector('.cvs-badge').textContent,
      row.querySelector('.cvs-badge').classList[1]]));
    // A person's words for each decision; the stored word stays in the title.
    assert.deepEqual(badges, [
      ['', 'Setup status checked (corvane_status)', 'cvs-badge-neutral'],
      ['Drive', 'Auto-accepted', 'cvs-badge-auto'],
      ['Slack', 'Denied', 'cvs-badge-denied'],
      ['Gmail', 'Accepted', 'cvs-badge-neutral'],
    ]);
    assert.deepEqual(await page.$$eval('.cvs-entry .cvs-badge', (all) => all.map((b) => b.title)),
      ['status_checked', 'auto_accepted', 'denied', 'accepted']);
    assert.equal(await page.innerText('.cvs-path'), 'logs/corvane.log');
    const info = '[aria-label="Log level"] [role="radio"]:text-is("INFO")';
    const debug = '[aria-label="Log level"] [role="radio"]:text-is("DEBUG")';
    assert.equal(await page.getAttribute(info, 'aria-checked'), 'true');
    await clickAndAnswer(page, debug, 'set_log_level');
    assert.equal(await page.getAttribute(debug, 'aria-checked'), 'true');
    await shot(page, 'settings-audit.png');
    await clickAndAnswer(page, info, 'set_log_level');
  });

  test('About shows the version and asks before quitting', async () => {
    await show(page, 'about');
    assert.equal(await page.innerText('.cvs-logo'), 'CV');
    assert.match(await page.innerText('.cvs-about'), /Version 0\.1\.0/);
    assert.match(await page.innerText('.cvs-about'), /Human control and policy enforcement for AI access to enterprise data\./);
    assert.equal(await page.innerText('.cvs-about .cvs-link'), 'github.com/corvane/corvane ↗');
    await shot(page, 'settings-about.png');
    const before = dialogs.length;
    await page.click('.cvs-about .cvs-btn-danger');
    await until(() => dialogs.length > before, 'the quit confirmation');
    assert.equal(dialogs.at(-1).message,
      'Quit Corvane? This stops the daemon, including every open approval and settings page.');
    assert.equal(postsOf('quit_app').length, 0, 'a refused confirmation posts nothing');
  });

  test('after Quit the page says that Corvane has stopped and offers no control', async () => {
    // A tab of its own that accepts the confirmation; this server only
    // answers the quit, so the page's own answer is what is shown.
    const tab = await open();
    await show(tab, 'about');
    await tab.waitForFunction(() => document.getElementById('cv-shell-live')?.getAttribute('data-state') === 'live');
    tab.removeAllListeners('dialog');
    tab.on('dialog', (dialog) => dialog.accept());
    const answered = tab.waitForResponse((r) => r.url().endsWith('/api/settings/quit_app'));
    await tab.click('.cvs-about .cvs-btn-danger');
    assert.equal(await (await answered).json().then((body) => body.status), 'quitting');
    await tab.waitForSelector('#app h1:text-is("Corvane has stopped")');
    assert.equal(await tab.innerText('#app .cvs-text'),
      'Its pages no longer answer. Start Corvane again, then open Settings anew.');
    assert.equal(await tab.$$eval('#app button, #app input, #app select', (all) => all.length), 0);
    assert.equal(await tab.innerText('#cv-shell-live .cv-shell-live-label'), 'stopped');
    assert.equal(await tab.evaluate(() => window.__cvStateStream.readyState), 2, 'the stream is closed');
    await tab.close();
  });

  test('the keyboard works the navigation and the switches', async () => {
    await page.focus('.cvs-nav-item[data-value="general"]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.cvs-nav-item[data-value="general"][aria-selected="true"]');
    const updates = '[aria-label="Check for Updates"]';
    await page.focus(updates);
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/settings/toggle_update_check'));
    await page.keyboard.press(' ');
    await answered;
    await page.waitForFunction((sel) => document.querySelector(sel).getAttribute('aria-checked') === 'false', updates);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Check for Updates',
      'the focus stays on the switch across the re-render');
    assert.equal(await page.isDisabled('[aria-label="Receive beta releases"]'), true);
  });

  test('/settings/connectors opens on Connectors', async () => {
    const tab = await open('/settings/connectors');
    assert.equal(await tab.getAttribute('.cvs-nav-item[data-value="connectors"]', 'aria-selected'), 'true');
    assert.equal(await tab.innerText('.cvs-head h1'), 'Connectors');
    await tab.close();
  });

  test('states drawn from a snapshot: busy rows, missing icons, tool counts, unsafe links, escaping', async () => {
    const tab = await open('/settings', { live: false });
    const state = await tab.evaluate(() => structuredClone(window.__cvInitialState));
    const render = (snapshot) => tab.evaluate((s) => window.__cvRender(s), snapshot);

    const hostile = '<img src=x id=injected>';
    const s = structuredClone(state);
    // Crafted states carry no revision, so they are drawn whatever the
    // state stream delivered meanwhile.
    delete s.revision;
    s.connectors[0] = { ...s.connectors[0], busy: true, authed: true, enabled: false };
    s.connectors[1] = { ...s.connectors[1], icon_data_uri: '', label: hostile };
    s.general = { ...s.general, update_available: true, update_latest_version: '9.9.9', update_is_beta: true,
      update_release_url: 'javascript:alert(1)' };
    s.error = hostile;
    await render(s);
    assert.match(await tab.innerText('.cvs-card-update'), /Corvane 9\.9\.9 \(beta\) is available \(you have 0\.1\.0\)\./);
    assert.equal(await tab.$('.cvs-card-update a'), null, 'no Download link for an unsafe address');
    assert.equal(await tab.innerText('.cvs-error span'), hostile);
    assert.equal(await tab.$('#injected'), null);
    // The banner belongs to the section it appeared in: leaving it dismisses
    // it, and it stays dismissed; its own control dismisses it too.
    await show(tab, 'privacy');
    assert.equal(await tab.$('.cvs-error'), null);
    await show(tab, 'general');
    assert.equal(await tab.$('.cvs-error'), null, 'a dismissed error stays dismissed');
    s.error = 'Another failure';
    await render(s);
    await tab.click('[data-ui="error-dismiss"]');
    assert.equal(await tab.$('.cvs-error'), null);
    s.error = hostile;

    // Standing notices (a sign-in kept only in memory, an audit log that
    // takes no entries) show on every section, cannot be dismissed, and go
    // when the snapshot no longer holds them.
    s.notices = [hostile, 'The audit log has not been written since today.'];
    await render(s);
    for (const section of ['general', 'privacy']) {
      await show(tab, section);
      assert.deepEqual(await tab.$$eval('[data-standing-notice]', (all) => all.map((n) => n.textContent)), s.notices);
      assert.equal(await tab.$('[data-standing-notice] button'), null);
    }
    assert.equal(await tab.$('#injected'), null);
    s.notices = [];
    await render(s);
    assert.equal(await tab.$('[data-standing-notice]'), null);
    await show(tab, 'general');

    s.general.update_release_url = 'https://example.com/download';
    await render(s);
    const link = await tab.$('.cvs-card-update a');
    assert.equal(await link.innerText(), 'Download');
    assert.equal(await link.getAttribute('href'), 'https://example.com/download');
    assert.equal(await link.getAttribute('target'), '_blank');
    assert.match(await link.getAttribute('rel'), /noopener/);

    await show(tab, 'connectors');
    const gmail = '.cvs-conn[data-connector="gmail"]';
    assert.equal(await tab.innerText(`${gmail} .cvs-pill`), 'Connecting…');
    assert.equal(await tab.isDisabled(`${gmail} .cvs-link`), true);

    // A sign-in waiting on an address no browser opened: one notice per
    // address, with a link, wrapped within the page however long it is.
    const address = `https://auth.atlassian.example/authorize?client_id=abc&state=${'s'.repeat(400)}`;
    const waiting = { url: address, port: 53684, wait: '3 minutes' };
    s.connectors[6] = { ...s.connectors[6], busy: true, sign_in_address: waiting };
    s.connectors[7] = { ...s.connectors[7], busy: true, sign_in_address: waiting };
    s.connectors[5] = { ...s.connectors[5], busy: true, sign_in_address: { ...waiting, url: 'javascript:alert(1)' } };
    s.error = `Slack authentication failed: Could not open a browser. Visit manually: ${address}`;
    await render(s);
    const notices = await tab.$$('[data-sign-in-address]');
    assert.equal(notices.length, 1, 'one notice for Jira and Confluence, none for an unsafe address');
    const notice = await notices[0].innerText();
    assert.match(notice, /To finish the Jira and Confluence sign-in, open this address in a browser within 3 minutes:/);
    assert.match(notice, /ssh -L 53684:127\.0\.0\.1:53684 <that machine>/);
    assert.equal(await tab.getAttribute('[data-sign-in-address] a', 'href'), address);
    const fits = (sel) => tab.$eval(sel, (el) => el.scrollWidth <= el.clientWidth + 1);
    assert.ok(await fits('[data-sign-in-address]'), 'the address overflows its notice');
    assert.ok(await fits('.cvs-error'), 'a long address overflows the error banner');
    delete s.connectors[5].sign_in_address;
    delete s.connectors[6].sign_in_address;
    delete s.connectors[7].sign_in_address;
    s.error = '';
    assert.equal(await tab.$('.cvs-conn[data-connector="drive"] .cvs-icon img'), null);
    assert.notEqual(await tab.$('.cvs-conn[data-connector="drive"] .cvs-icon'), null, 'an empty icon box remains');
    assert.equal(await tab.innerText('.cvs-conn[data-connector="drive"] .cvs-conn-label'), hostile);

    // An earlier attempt's failure is not shown in a dialog opened afresh.
    s.telegram_auth = { step: 'phone', error: 'Telegram could not be reached.' };
    await render(s);
    await tab.click('.cvs-conn[data-connector="telegram"] .cvs-link');
    assert.equal(await tab.innerText('#cvs-tg-title'), 'Sign in to Telegram');
    assert.equal(await tab.$('.cvs-dialog .cvs-error-text'), null);

    // Telegram busy: the dialog's submit reads Working… and posts nothing.
    s.connectors[9] = { ...s.connectors[9], busy: true };
    s.telegram_auth = { step: 'password', error: '' };
    await render(s);
    assert.equal(await tab.innerText('#cvs-tg-title'), 'Two-step verification');
    assert.equal(await tab.getAttribute('#cvs-tg-input', 'type'), 'password');
    assert.equal(await tab.innerText('[data-ui="telegram-submit"]'), 'Working…');
    assert.equal(await tab.isDisabled('#cvs-tg-input'), true);
    const before = postsOf('telegram_submit_2fa').length;
    await tab.click('[data-ui="telegram-submit"]', { force: true });
    assert.equal(postsOf('telegram_submit_2fa').length, before);
    // Cancel posts, and its answer is drawn when it comes: wait for it, or
    // it lands on the crafted state below.
    await clickAndAnswer(tab, '[data-ui="telegram-cancel"]', 'telegram_cancel_auth');

    const rule = (id, tools) => ({ id, sentence: `Rule ${id}`, connector: 'gmail', connector_label: 'Gmail',
      scope_type: '', value: '', value_ids: [], verbs: [{ verb: 'read', family: 'read' }], covered_tools: tools,
      match_count: 3, last_matched: '5m ago', never_matched: false });
    s.telegram_auth = { step: null, error: '' };
    s.auto_accept = { ...s.auto_accept, rules: [rule('a', ['gmail_read']), rule('b', ['gmail_read', 'gmail_search'])] };
    await render(s);
    await show(tab, 'auto_accept');
    assert.deepEqual(await texts(tab, '.cvs-expand'), ['▸ Unblocks 1 tool', '▸ Unblocks 2 tools']);
    assert.deepEqual(await texts(tab, '.cvs-usage'), ['Matched 3x, last 5m ago', 'Matched 3x, last 5m ago']);

    // Numbered snapshots: one older than the last shown is dropped. Far
    // above the server's own numbers, which this page has drawn too.
    const base = 1_000_000_000;
    await render({ ...s, revision: base + 7 });
    await render({ ...s, revision: base + 6, auto_accept: { ...s.auto_accept, rules: [] } });
    assert.equal((await tab.$$('.cvs-rule')).length, 2, 'the older snapshot was not drawn');
    await render({ ...s, revision: base + 8, auto_accept: { ...s.auto_accept, rules: [] } });
    assert.equal((await tab.$$('.cvs-rule')).length, 0);
    await tab.close();
  });
});
