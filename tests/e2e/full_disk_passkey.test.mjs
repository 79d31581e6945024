// The first passkey enrolled on the security page in Chromium (a CDP
// virtual authenticator) while the home's disk (a small tmpfs the test
// mounts; skipped, saying so, where it cannot mount) is full or has an inode
// for one more file only: the page names the disk and what to do, and neither
// the passkey nor a recovery code is kept, also after a restart. With room
// again the same enrolment keeps both.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { DEADLINE_MS, launchChromium, loadChromium, signInThrough } from '../browser/chromium.mjs';
import {
  fillDisk, mountTmpfs, requiredProgram, signInLink, startDaemon, stopDaemon, temporaryInstall,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
await loadChromium();

const install = temporaryInstall('corvane-full-disk-passkey-');
// A checkout has no companion to confirm a first passkey; this lets it
// enrol one without.
install.env.CORVANE_DEV_ALLOW_UNSEPARATED = '1';
const authority = path.join(install.dataRoot, 'authority');
const CREDENTIALS = path.join(authority, 'webauthn_credentials.json');
const RECOVERY_CODE = path.join(authority, 'webauthn_recovery_code.json');
let unmount = null;
let daemon;
let context;
let page;
let freeDisk;
const dialogs = [];

async function start() {
  daemon = await startDaemon(APP, install);
  const base = fs.readFileSync(path.join(install.dataRoot, 'web_base_url'), 'utf8').trim();
  await signInThrough(context, await signInLink(APP, install));
  await page.goto(`${base}/security`);
  await page.locator('#cv-add-passkey').waitFor();
}

const listedPasskeys = () => page.locator('li.cred[data-credential-id]').count();

const storedCredentials = () => (fs.existsSync(CREDENTIALS)
  ? JSON.parse(fs.readFileSync(CREDENTIALS, 'utf8')).credentials ?? [] : []);

// Takes every inode of the file system holding `dir` but one, with the
// blocks left free: one more file fits, a second does not. The returned
// function gives them back.
function fillInodesButOne(dir) {
  const fillers = path.join(dir, '.inode-fillers');
  fs.mkdirSync(fillers);
  let made = 0;
  try {
    for (;; made += 1) fs.writeFileSync(path.join(fillers, String(made)), '');
  } catch (error) {
    if (error.code !== 'ENOSPC') throw error;
  }
  assert.ok(made > 0, 'no file could be made to take the inodes');
  fs.rmSync(path.join(fillers, String(made - 1)));
  return () => fs.rmSync(fillers, { recursive: true, force: true });
}

// What the page says after a click on Add a passkey, once it has answered.
async function addPasskey() {
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/security/webauthn/register/verify'));
  await page.locator('#cv-add-passkey').click();
  return (await answered).status();
}

before(async () => {
  fs.mkdirSync(install.home, { mode: 0o700 });
  // Few inodes, so that taking all of them is quick.
  unmount = mountTmpfs(install.home, 'nr_inodes=2000', { sizeKb: 16 * 1024 });
  if (!unmount) return;
  fs.writeFileSync(install.configPath, [
    'web:', '  port: 0', '  mcp: {enabled: true}', '  settings: {enabled: true}',
    'step_up: {enabled: true, require_passkey: false}', 'update_check: {enabled: false}', '',
  ].join('\n'));
  context = await launchChromium(path.join(install.root, 'chromium'));
  context.setDefaultTimeout(DEADLINE_MS);
  page = await context.newPage();
  page.on('pageerror', (e) => { throw new Error(`script error on ${page.url()}: ${e.message}`); });
  page.on('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.accept(); });
  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
      isUserVerified: true, automaticPresenceSimulation: true,
    },
  });
  await start();
});

after(async () => {
  await context?.close();
  await stopDaemon(daemon);
  freeDisk?.();
  unmount?.();
  fs.rmSync(install.root, { recursive: true, force: true });
});

test('a first passkey the disk has no room for keeps neither it nor a recovery code, and says so', async (t) => {
  if (!unmount) {
    t.skip('no tmpfs could be mounted here (mounting needs root)');
    return;
  }
  const said = `Could not add a passkey: Corvane could not keep the passkey: the disk holding ${authority} has no `
    + 'room left (No space left on device). Nothing was kept, neither the passkey nor a recovery code; free some '
    + 'space on that disk, then add the passkey again.';
  // No room at all, and room for one more file: the recovery code's, which
  // must not stay without its passkey.
  for (const [name, fill] of [['a full disk', fillDisk], ['one file left', fillInodesButOne]]) {
    freeDisk = fill(install.home);
    assert.equal(await addPasskey(), 507, name);
    const status = page.locator('#cv-passkey-status');
    await page.waitForFunction(() => document.querySelector('#cv-passkey-status').textContent.startsWith('Could not'));
    assert.equal(await status.textContent(), said, name);
    freeDisk();
    freeDisk = null;
    await page.reload();
    assert.equal(await listedPasskeys(), 0, name);
    assert.deepEqual(storedCredentials(), [], name);
    assert.ok(!fs.existsSync(RECOVERY_CODE), `${name}: a recovery code was kept`);
  }
  assert.deepEqual(dialogs, [], 'a recovery code was shown for a passkey not kept');
  assert.ok(!daemon.output.includes('Unhandled error'), daemon.output);

  // Nothing comes back with a restart.
  await stopDaemon(daemon);
  await start();
  assert.equal(await listedPasskeys(), 0);
  assert.ok(!fs.existsSync(RECOVERY_CODE));

  // With room, the same enrolment keeps the passkey and its code together.
  assert.equal(await addPasskey(), 200);
  await page.locator('li.cred[data-credential-id]').first().waitFor();
  assert.equal(await listedPasskeys(), 1);
  assert.equal(storedCredentials().length, 1);
  assert.equal(dialogs.length, 1);
  const code = dialogs[0].match(/^Save this recovery code somewhere safe[^\n]*\n\n([^\n]+)\n/)?.[1];
  assert.ok(code, dialogs[0]);
  // The code kept is the one shown, unused.
  const record = JSON.parse(fs.readFileSync(RECOVERY_CODE, 'utf8'));
  const digest = crypto.createHash('sha256').update(Buffer.from(record.salt, 'hex')).update(code).digest('hex');
  assert.equal(record.digest, digest);
  assert.equal(record.used_at, null);
});
