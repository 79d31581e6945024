// Org mode's settings pages with two people in two Chromium browsers against
// the test identity provider: Ann, an administrator by her groups, and Bob,
// who is not. Each adds rules to their own settings file and audit log at
// the same moment; only Ann reaches the install-wide privacy page, whose
// forms rewrite the server's own settings file; Bob's hand-made posts are
// refused.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { DEADLINE_MS, launchChromium } from '../browser/chromium.mjs';
import { requiredProgram, stopDaemon, temporaryInstall } from './daemon_support.mjs';
import {
  freePort, orgIdpSection, signInAtIdp, startOrgDaemon, startOrgIdp, writeOrgInstall,
} from './org_support.mjs';

const PROGRAM = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane-app');
const ANN = { sub: 'ann-0001', email: 'ann@example.com', name: 'Ann Example', groups: ['staff', 'corvane-admins'] };
const BOB = { sub: 'bob-0002', email: 'bob@example.com', name: 'Bob Example', groups: ['staff'] };

let idp;
let install;
let daemon;
let base;
const people = [];

async function person(account) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-chromium-'));
  const browser = await launchChromium(dir);
  const page = await browser.newPage();
  page.on('pageerror', (e) => { throw new Error(`script error on ${page.url()}: ${e.message}`); });
  const entry = { account, dir, browser, page };
  people.push(entry);
  await page.goto(`${base}/settings`);
  await signInAtIdp(page, idp, account, (u) => u.origin === base && u.pathname === '/settings');
  return entry;
}

function authorityFile(account, ...parts) {
  return path.join(install.dataRoot, 'users', account.sub, 'authority', ...parts);
}

function auditEntries(account) {
  const dir = path.join(install.dataRoot, 'users', account.sub, 'logs', 'audit');
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).filter((f) => f.endsWith('.jsonl'))
    .flatMap((f) => fs.readFileSync(path.join(dir, f), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)))
    .filter((e) => e.decision === 'settings_change');
}

// A form post made by hand from the person's page, as a script could.
function handMadePost(page, route, fields) {
  return page.evaluate(async ({ route, fields }) => {
    const csrf = document.querySelector('input[name=csrf]').value;
    const response = await fetch(route, {
      method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ csrf, ...fields }),
    });
    return { status: response.status, body: await response.json() };
  }, { route, fields });
}

// Submits the privacy page's form holding these hidden fields, after `fill`.
async function submitPrivacyForm(page, hidden, fill = async () => {}) {
  const selector = Object.entries(hidden).map(([k, v]) => `:has(input[name=${k}][value="${v}"])`).join('');
  const form = page.locator(`form${selector}`);
  await fill(form);
  await Promise.all([
    page.waitForNavigation({ timeout: DEADLINE_MS }),
    form.locator('button[type=submit]').click({ timeout: DEADLINE_MS }),
  ]);
  assert.equal(new URL(page.url()).pathname, '/settings/privacy');
}

before(async () => {
  install = temporaryInstall('corvane-org-settings-');
  const port = await freePort();
  base = `http://localhost:${port}`;
  idp = await startOrgIdp(base, { accounts: [ANN, BOB] });
  writeOrgInstall(install, {
    mode: 'org',
    server: { issuer_url: base, bind_host: 'localhost', port },
    idp: orgIdpSection(idp, { admin_group_claim: 'groups', admin_group_values: ['corvane-admins'] }),
  });
  daemon = await startOrgDaemon(PROGRAM, install);
});

after(async () => {
  for (const p of people) {
    await p.browser.close();
    fs.rmSync(p.dir, { recursive: true, force: true });
  }
  await stopDaemon(daemon);
  await idp?.stop();
  if (install) fs.rmSync(install.root, { recursive: true, force: true });
});

test('each person keeps their own rules, and only an administrator edits the install-wide policy', async () => {
  const ann = await person(ANN);
  const bob = await person(BOB);

  // Both add a rule at the same moment through the page's own form.
  await Promise.all([[ann, 'C-ANN'], [bob, 'C-BOB']].map(async ([who, channel]) => {
    await who.page.selectOption('select[name=rule_choice]', 'slack.channel|read', { timeout: DEADLINE_MS });
    await who.page.fill('input[name=value]', channel);
    await Promise.all([
      who.page.waitForNavigation({ timeout: DEADLINE_MS }),
      who.page.getByRole('button', { name: 'Add rule' }).click({ timeout: DEADLINE_MS }),
    ]);
    await who.page.getByRole('button', { name: 'Remove' }).waitFor({ timeout: DEADLINE_MS });
  }));
  for (const [who, own, other] of [[ANN, 'C-ANN', 'C-BOB'], [BOB, 'C-BOB', 'C-ANN']]) {
    const settings = fs.readFileSync(authorityFile(who, 'config', 'settings.yaml'), 'utf8');
    assert.ok(settings.includes(own) && !settings.includes(other), settings);
    const entries = auditEntries(who);
    assert.equal(entries.length, 1, JSON.stringify(entries));
    assert.equal(entries[0].summary, `Added auto-accept rule ('slack.channel', allow 'read') (principal=${who.sub})`);
  }

  // The same rule again changes and records nothing.
  await ann.page.selectOption('select[name=rule_choice]', 'slack.channel|read');
  await ann.page.fill('input[name=value]', 'C-ANN');
  await Promise.all([ann.page.waitForNavigation({ timeout: DEADLINE_MS }),
    ann.page.getByRole('button', { name: 'Add rule' }).click()]);
  assert.equal(auditEntries(ANN).length, 1);

  // Bob has no way in: no link, a 403 page, and 403 for a hand-made post.
  assert.equal(await bob.page.locator('a[href="/settings/privacy"]').count(), 0);
  const before = fs.readFileSync(install.configPath, 'utf8');
  for (const [route, action] of [['/api/settings/privacy/policy', 'set_default_policy'],
    ['/api/settings/privacy/pii', 'toggle_pii_detection']]) {
    const refused = await handMadePost(bob.page, route, { action, group: 'privacy', policy: 'allow', enabled: 'false' });
    assert.deepEqual(refused, { status: 403, body: { error: 'forbidden' } });
  }
  const denied = await bob.page.goto(`${base}/settings/privacy`);
  assert.equal(denied.status(), 403);
  assert.equal(await denied.text(), 'Forbidden -- administrator access required.');
  assert.equal(fs.readFileSync(install.configPath, 'utf8'), before);

  // Ann follows her admin link and changes the policy through the forms.
  await Promise.all([ann.page.waitForNavigation({ timeout: DEADLINE_MS }),
    ann.page.getByRole('link', { name: 'Install-wide privacy/PII policy (admin)' }).click()]);
  const gmailDefault = { action: 'set_default_policy', group: 'privacy' };
  await submitPrivacyForm(ann.page, gmailDefault, (form) => form.locator('select').selectOption('block'));
  const bodyPolicy = { action: 'set_category_policy', group: 'privacy', category: 'body' };
  await submitPrivacyForm(ann.page, bodyPolicy, (form) => form.locator('select').selectOption('redact'));
  let written = fs.readFileSync(install.configPath, 'utf8');
  assert.match(written, /^privacy:\n {2}categories:\n {4}body: redact\n {2}default_policy: block\n/m, written);
  assert.equal(await ann.page.locator(`form:has(input[name=group][value=privacy]):has(input[value=set_default_policy])
    select`).inputValue(), 'block');

  // "(inherit group default)" removes the category's own entry.
  await submitPrivacyForm(ann.page, bodyPolicy, (form) => form.locator('select').selectOption({ value: '' }));
  written = fs.readFileSync(install.configPath, 'utf8');
  assert.ok(!written.includes('body:'), written);

  // Detection off: the category buttons go inert and a posted change is refused.
  await submitPrivacyForm(ann.page, { action: 'toggle_pii_detection' });
  await ann.page.getByText('Individual categories are inert while PII detection is off.').waitFor();
  assert.ok(await ann.page.locator('form:has(input[value=toggle_pii_category]) button').first().isDisabled());
  const inert = await handMadePost(ann.page, '/api/settings/privacy/pii',
    { action: 'toggle_pii_category', category_key: 'detect_ip_addresses', enabled: 'true' });
  assert.deepEqual(inert, { status: 400, body: { error: 'enable PII detection before changing an individual category' } });
  assert.match(fs.readFileSync(install.configPath, 'utf8'), /^pii_detection:\n {2}enabled: false\n/m);

  const summaries = auditEntries(ANN).map((e) => e.summary);
  assert.deepEqual(summaries.slice(1), [
    "Set Gmail default privacy policy to 'block' (admin=ann-0001)",
    "Set Gmail / Message body privacy policy to 'redact' (admin=ann-0001)",
    'Cleared Gmail / Message body privacy policy (inherits the group default) (admin=ann-0001)',
    'Disabled install-wide PII detection (admin=ann-0001)',
  ]);
  assert.equal(auditEntries(BOB).length, 1);
});
