// Runs the passkey ceremonies end to end in headless Chromium: the page at
// http://localhost:<port> asks webauthn_ceremony_server for options, calls
// navigator.credentials.create/get, which a DevTools virtual authenticator
// answers, and posts the result back. Covers enrolment and step-up with each
// accepted algorithm, a replayed assertion, an assertion made for another
// decision, an authenticator that does not verify the user, and a counter
// that goes backwards (accepted with a warning).
//
// With CORVANE_WEBAUTHN_CAPTURE=<dir> the test also writes what the browser
// sent, with the challenges and origin it was bound to, as the fixed vectors
// the unit tests check (tests/fixtures/webauthn/).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchChromium, loadChromium, DEADLINE_MS } from './chromium.mjs';
import { TestServer, requiredServer } from './test_server.mjs';

const SERVER = requiredServer('CORVANE_WEBAUTHN_SERVER', 'webauthn_ceremony_server');
const CAPTURE_DIR = process.env.CORVANE_WEBAUTHN_CAPTURE;
await loadChromium();

const CHALLENGE_MISMATCH = 'Step-up could not be verified: The challenge does not match the one this server issued.';
const NOT_VERIFIED = 'The authenticator did not verify the user, which this server requires.';
const CLONE_WARNING = /WebAuthn sign count did not advance for principal (\S+), credential (\S+) -- possible cloned credential/;
const PLATFORM_AUTHENTICATOR = {
  protocol: 'ctap2', transport: 'internal', hasResidentKey: true,
  hasUserVerification: true, isUserVerified: true, automaticPresenceSimulation: true,
};

const server = new TestServer(SERVER, 'webauthn_ceremony_server');
let origin;
let context;
let page;
let cdp;

before(async () => {
  await server.start('corvane-webauthn-');
  origin = server.origin;

  context = await launchChromium(path.join(server.root, 'chromium'));
  context.setDefaultTimeout(DEADLINE_MS);
  page = await context.newPage();
  await page.goto(`${origin}/`);
  cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
});

after(async () => {
  await context?.close();
  await server.stop();
});

// A fresh virtual authenticator for the body, the only one present while it runs.
async function withAuthenticator(overrides, body) {
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator',
    { options: { ...PLATFORM_AUTHENTICATOR, ...overrides } });
  try {
    return await body(authenticatorId);
  } finally {
    await cdp.send('WebAuthn.removeVirtualAuthenticator', { authenticatorId });
  }
}

function post(route, body) {
  return page.evaluate(([r, b]) => post(r, b), [route, body]);
}

// Runs the browser's creation with the server's options, after `adjust`
// (which stands in for what a browser or authenticator may choose).
async function create(options, adjust = (o) => o) {
  return page.evaluate((o) => cvCreate(o), adjust(structuredClone(options)));
}

async function get(options, adjust = (o) => o) {
  return page.evaluate((o) => cvGet(o), adjust(structuredClone(options)));
}

// Registration through the server: options, the browser's answer, verify.
async function register(user, adjust) {
  const options = await post('/register/options', { user });
  assert.equal(options.status, 200);
  const credential = await create(options.body.options, adjust);
  const verify = await post('/register/verify', { user, credential, label: 'Laptop' });
  return { options: options.body.options, credential, verify };
}

async function beginStepUp(user, approvalId, result = 'allow') {
  const options = await post('/assert/options', { user, approval_id: approvalId, result });
  assert.equal(options.status, 200, JSON.stringify(options.body));
  return options.body.options;
}

function verifyStepUp(user, approvalId, assertion, result = 'allow') {
  return post('/assert/verify', { user, approval_id: approvalId, result, assertion });
}

async function storedCredentials(user) {
  return (await post('/credentials', { user })).body.credentials;
}

function capture(name, vector) {
  if (!CAPTURE_DIR) return;
  fs.mkdirSync(CAPTURE_DIR, { recursive: true });
  fs.writeFileSync(path.join(CAPTURE_DIR, `${name}.json`),
    `${JSON.stringify({ rp_id: 'localhost', origin, ...vector }, null, 2)}\n`);
}

const challengeBytes = (options) => Buffer.from(options.challenge, 'base64url').length;

describe('passkey ceremonies in Chromium', () => {
  // keyStart: how the stored COSE key opens (map, kty, then alg), so the
  // test knows which kind of key the server took.
  const ALGORITHMS = [
    { name: 'es256', alg: -7, keyStart: 'a501020326' },
    { name: 'eddsa', alg: -8, keyStart: 'a401010327' },
    { name: 'rs256', alg: -257, keyStart: 'a40103033901' },
  ];
  for (const { name, alg, keyStart } of ALGORITHMS) {
    test(`enrols a passkey and steps up with it (${name})`, () => withAuthenticator({}, async () => {
      const user = `user-${name}`;
      const onlyAlg = (o) => ({ ...o, pubKeyCredParams: o.pubKeyCredParams.filter((p) => p.alg === alg) });
      const reg = await register(user, onlyAlg);
      assert.deepEqual(reg.options.pubKeyCredParams.map((p) => p.alg), [-7, -8, -257]);
      assert.equal(challengeBytes(reg.options), 32);
      assert.equal(reg.verify.status, 200, JSON.stringify(reg.verify.body));
      const enrolled = reg.verify.body.credential;
      assert.equal(enrolled.credential_id, reg.credential.id);
      assert.equal(enrolled.label, 'Laptop');
      assert.equal(enrolled.device_type, 'single_device');
      assert.ok(Buffer.from(enrolled.public_key, 'base64url').toString('hex').startsWith(keyStart), enrolled.public_key);

      const options = await beginStepUp(user, 'approval-1');
      assert.deepEqual(options.allowCredentials, [{ id: reg.credential.id, type: 'public-key' }]);
      assert.equal(options.userVerification, 'required');
      const assertion = await get(options);
      const verify = await verifyStepUp(user, 'approval-1', assertion);
      assert.deepEqual(verify, { status: 200, body: { status: 'ok' } });
      const [stored] = await storedCredentials(user);
      assert.ok(stored.sign_count > enrolled.sign_count, 'the new counter was stored');

      capture(name, {
        registration: { challenge: reg.options.challenge, credential: reg.credential },
        authentication: { challenge: options.challenge, credential: assertion },
      });
    }));
  }

  test('refuses a replayed assertion, also against a fresh challenge', () => withAuthenticator({}, async () => {
    const user = 'user-replay';
    assert.equal((await register(user)).verify.status, 200);
    const assertion = await get(await beginStepUp(user, 'approval-1'));
    assert.equal((await verifyStepUp(user, 'approval-1', assertion)).status, 200);
    // The challenge was taken by the first use.
    assert.deepEqual(await verifyStepUp(user, 'approval-1', assertion),
      { status: 400, body: { error: 'step_up_expired' } });
    // A new challenge for the same decision does not revive the old answer.
    await beginStepUp(user, 'approval-1');
    assert.deepEqual(await verifyStepUp(user, 'approval-1', assertion),
      { status: 401, body: { error: CHALLENGE_MISMATCH } });
  }));

  test('refuses an assertion made for another decision', () => withAuthenticator({}, async () => {
    const user = 'user-binding';
    assert.equal((await register(user)).verify.status, 200);
    const CASES = [
      // Begun for approval-a, sent for approval-b, which has its own
      // challenge; approval-a's challenge stays, and its rightful use passes.
      { name: 'another approval', begin: ['approval-a', 'allow'], other: ['approval-b', 'allow'],
        sendAs: ['approval-b', 'allow'], expected: { status: 401, body: { error: CHALLENGE_MISMATCH } },
        rightful: { status: 200, body: { status: 'ok' } } },
      // Begun to allow, sent to deny the same approval: the fingerprint
      // differs, and the refused attempt used the challenge up.
      { name: 'another answer', begin: ['approval-c', 'allow'], other: null,
        sendAs: ['approval-c', 'deny'], expected: { status: 400, body: { error: 'step_up_expired' } },
        rightful: { status: 400, body: { error: 'step_up_expired' } } },
    ];
    for (const c of CASES) {
      const [beganId, beganResult] = c.begin;
      const options = await beginStepUp(user, beganId, beganResult);
      if (c.other) await beginStepUp(user, ...c.other);
      const assertion = await get(options);
      const [sentId, sentResult] = c.sendAs;
      assert.deepEqual(await verifyStepUp(user, sentId, assertion, sentResult), c.expected, c.name);
      assert.deepEqual(await verifyStepUp(user, beganId, assertion, beganResult), c.rightful, c.name);
    }
  }));

  test('refuses an authenticator that did not verify the user', async () => {
    const enrolled = await withAuthenticator({}, async (id) => {
      const reg = await register('user-uv');
      assert.equal(reg.verify.status, 200);
      const { credentials: [key] } = await cdp.send('WebAuthn.getCredentials', { authenticatorId: id });
      return { ...reg, key };
    });
    // The same passkey on an authenticator without user verification. A
    // browser refuses "required" on its own, so ask for less and let the
    // server refuse.
    await withAuthenticator({ hasUserVerification: false, isUserVerified: false }, async (id) => {
      await cdp.send('WebAuthn.addCredential', { authenticatorId: id, credential: enrolled.key });
      const discouraged = (o) => ({ ...o, userVerification: 'discouraged' });
      const discouragedCreate = (o) => ({ ...o, authenticatorSelection: discouraged(o.authenticatorSelection) });

      const unverified = await register('user-uv-second', discouragedCreate);
      assert.deepEqual(unverified.verify,
        { status: 400, body: { error: `Registration could not be verified: ${NOT_VERIFIED}` } });
      assert.deepEqual(await storedCredentials('user-uv-second'), []);

      const options = await beginStepUp('user-uv', 'approval-1');
      const assertion = await get(options, discouraged);
      assert.deepEqual(await verifyStepUp('user-uv', 'approval-1', assertion),
        { status: 401, body: { error: `Step-up could not be verified: ${NOT_VERIFIED}` } });

      capture('user_not_verified', {
        registration: { challenge: unverified.options.challenge, credential: unverified.credential },
        enrolment: { challenge: enrolled.options.challenge, credential: enrolled.credential },
        authentication: { challenge: options.challenge, credential: assertion },
      });
    });
  });

  test('accepts a counter that went backwards, with a warning', () => withAuthenticator({}, async (id) => {
    const user = 'user-clone';
    const reg = await register(user);
    assert.equal(reg.verify.status, 200);
    assert.equal((await verifyStepUp(user, 'approval-1', await get(await beginStepUp(user, 'approval-1')))).status, 200);
    const [before] = await storedCredentials(user);
    assert.ok(before.sign_count >= 2);

    // The same key with its counter reset, as a copied authenticator would have it.
    const { credentials: [key] } = await cdp.send('WebAuthn.getCredentials', { authenticatorId: id });
    await cdp.send('WebAuthn.removeCredential', { authenticatorId: id, credentialId: key.credentialId });
    await cdp.send('WebAuthn.addCredential', { authenticatorId: id, credential: { ...key, signCount: 0 } });

    const warningsBefore = server.stderr.match(new RegExp(CLONE_WARNING, 'g'))?.length ?? 0;
    const verify = await verifyStepUp(user, 'approval-2', await get(await beginStepUp(user, 'approval-2')));
    assert.deepEqual(verify, { status: 200, body: { status: 'ok' } });
    const [after] = await storedCredentials(user);
    assert.ok(after.sign_count < before.sign_count, 'the lower counter is stored');
    await waitFor(() => (server.stderr.match(new RegExp(CLONE_WARNING, 'g'))?.length ?? 0) > warningsBefore);
    const warnings = [...server.stderr.matchAll(new RegExp(CLONE_WARNING, 'g'))];
    assert.deepEqual(warnings.at(-1).slice(1), [user, reg.credential.id]);
  }));
});

async function waitFor(condition) {
  const deadline = Date.now() + DEADLINE_MS;
  while (!condition()) {
    assert.ok(Date.now() < deadline, 'timed out waiting for the server log');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
