// Drives the /security page in headless Chromium the way a person would:
// security_page_server serves the page and its routes with step-up on, a
// DevTools virtual authenticator answers the browser's passkey calls, and
// the test clicks the page's own buttons. Covers the first enrolment (with
// its recovery code), a second one that first asks for an assertion, a
// removal that asks for one too, the recovery-code trade, and a browser
// without passkey support. Leaves a screenshot beside the server program.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchChromium, loadChromium, DEADLINE_MS } from './chromium.mjs';
import { TestServer, requiredServer } from './test_server.mjs';

const SERVER = requiredServer('CORVANE_SECURITY_PAGE_SERVER', 'security_page_server');
await loadChromium();

const SCREENSHOT = path.join(process.env.CORVANE_ARTEFACTS ?? path.dirname(SERVER), 'security_page.png');
const OPTIONS_PATH = '/api/security/webauthn/register/options';
const AUTHENTICATOR = {
  protocol: 'ctap2', transport: 'internal', hasResidentKey: true,
  hasUserVerification: true, isUserVerified: true, automaticPresenceSimulation: true,
};

const server = new TestServer(SERVER, 'security_page_server');
let origin;
let session;
let context;
let page;
let cdp;
const dialogs = [];
const posts = [];
let recoveryAnswer = null;

before(async () => {
  await server.start('corvane-security-page-');
  ({ origin, session } = server);

  context = await launchChromium(path.join(server.root, 'chromium'), { viewport: { width: 800, height: 640 } });
  context.setDefaultTimeout(DEADLINE_MS);
  await context.addCookies([{ name: 'cv_session', value: session, url: origin, httpOnly: true, sameSite: 'Strict' }]);
  page = await context.newPage();
  page.on('dialog', async (dialog) => {
    dialogs.push({ type: dialog.type(), message: dialog.message() });
    if (dialog.type() === 'prompt') await dialog.accept(recoveryAnswer ?? '');
    else await dialog.accept();
  });
  page.on('response', (response) => {
    if (response.request().method() === 'POST') posts.push([new URL(response.url()).pathname, response.status()]);
  });
  cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
});

after(async () => {
  await context?.close();
  await server.stop();
});

// The one virtual authenticator present.
let authenticatorId;
async function addAuthenticator() {
  ({ authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', { options: AUTHENTICATOR }));
}

// Clicks a control whose success reloads the page, and waits for the reload.
async function clickAndReload(selector) {
  const loaded = page.waitForEvent('load');
  await page.click(selector);
  try {
    await loaded;
  } catch (error) {
    const text = await page.innerText('body').catch(() => '');
    throw new Error(`no reload after ${selector}: ${text} ${JSON.stringify(dialogs)} ${server.stderr}`);
  }
}

const listedIds = () => page.$$eval('li.cred', (items) => items.map((item) => item.dataset.credentialId));

// The statuses the page's POSTs to `route` got since `mark`.
const statusesSince = (mark, route) => posts.slice(mark).filter(([p]) => p === route).map(([, s]) => s);

describe('the security page in Chromium', () => {
  let firstId;

  test('enrols a first passkey and shows the recovery code once', async () => {
    await addAuthenticator();
    await page.goto(`${origin}/security`);
    assert.equal(await page.innerText('.empty'), 'No passkeys added yet.');
    assert.equal(await page.isEnabled('#cv-add-passkey'), true);

    const mark = posts.length;
    await clickAndReload('#cv-add-passkey');
    assert.deepEqual(statusesSince(mark, OPTIONS_PATH), [200], 'no assertion for a first passkey');
    assert.match(server.stderr, /first enrollment confirmed/);
    const ids = await listedIds();
    assert.equal(ids.length, 1);
    [firstId] = ids;
    assert.equal(await page.innerText('li.cred .name'), 'Passkey');
    assert.match(await page.innerText('li.cred .meta'), /^Added \d{4}-\d{2}-\d{2}$/);

    const alerts = dialogs.filter((d) => d.type === 'alert');
    assert.equal(alerts.length, 1);
    assert.match(alerts[0].message,
      /^Save this recovery code somewhere safe -- it will not be shown again\.\n\n[0-9A-F]{4}(-[0-9A-F]{4}){3}\n\nIf you ever lose every passkey enrolled here, this code is the only way back in\.$/);
  });

  test('adds a second passkey after an assertion with the first', async () => {
    // The first passkey's authenticator would refuse to make a second one
    // (it holds an excluded credential), so a fresh one takes over once the
    // assertion has been made.
    const firstAuthenticator = authenticatorId;
    let swapped = false;
    await page.route(`**${OPTIONS_PATH}`, async (route) => {
      if (!swapped && route.request().postDataJSON().webauthn_assertion) {
        swapped = true;
        await cdp.send('WebAuthn.removeVirtualAuthenticator', { authenticatorId: firstAuthenticator });
        await addAuthenticator();
      }
      await route.continue();
    });
    const mark = posts.length;
    const alertsBefore = dialogs.length;
    await clickAndReload('#cv-add-passkey');
    await page.unroute(`**${OPTIONS_PATH}`);
    assert.ok(swapped, 'the second options request carried an assertion');
    assert.deepEqual(statusesSince(mark, OPTIONS_PATH), [428, 200]);
    const ids = await listedIds();
    assert.equal(ids.length, 2);
    assert.ok(ids.includes(firstId));
    assert.equal(dialogs.length, alertsBefore, 'no new recovery code while the first is unused');
    fs.mkdirSync(path.dirname(SCREENSHOT), { recursive: true });
    await page.screenshot({ path: SCREENSHOT, fullPage: true });
  });

  test('removes a passkey after an assertion with a remaining one', async () => {
    const mark = posts.length;
    await clickAndReload(`button.remove[data-credential-id="${firstId}"]`);
    const deletePath = `/security/credentials/${firstId}/delete`;
    assert.deepEqual(statusesSince(mark, deletePath), [428, 200]);
    const ids = await listedIds();
    assert.equal(ids.length, 1);
    assert.ok(!ids.includes(firstId));
  });

  test('trades the recovery code for every passkey', async () => {
    const [, code] = dialogs.find((d) => d.type === 'alert').message.match(/\n\n(\S+)\n\n/);
    recoveryAnswer = 'FFFF-FFFF-FFFF-FFFF';
    await page.click('#cv-use-recovery-code');
    await page.waitForFunction(() => document.getElementById('cv-recovery-status').textContent !== '');
    assert.equal(await page.innerText('#cv-recovery-status'), 'Could not recover: invalid or already-used recovery code');
    assert.equal((await listedIds()).length, 1);

    recoveryAnswer = code;
    await clickAndReload('#cv-use-recovery-code');
    assert.equal(await page.innerText('.empty'), 'No passkeys added yet.');
  });

  test('without passkey support only the recovery code is offered', async () => {
    const plain = await context.newPage();
    await plain.addInitScript(() => { delete window.PublicKeyCredential; });
    await plain.goto(`${origin}/security`);
    assert.equal(await plain.isDisabled('#cv-add-passkey'), true);
    assert.equal(await plain.innerText('#cv-passkey-status'), 'This browser does not support passkeys.');
    assert.equal(await plain.isEnabled('#cv-use-recovery-code'), true);
    await plain.close();
  });
});
