// Drives the approval card and dialog documents in headless Chromium and
// checks the rules that keep a reflexive key press from approving anything:
// Escape gives the safe answer wherever the focus is, the approving control
// answers only to a click, and every control posts exactly its own message to
// the host. Each document is served the way the card route serves it, under
// its content-security policy, and must load nothing else.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { chromiumForFile, loadChromium, serveOnly } from './chromium.mjs';

const DOCUMENTS_DIR = process.env.CORVANE_APPROVAL_DOCUMENTS;
if (!DOCUMENTS_DIR) {
  throw new Error('CORVANE_APPROVAL_DOCUMENTS must name the directory approval_documents wrote.');
}
await loadChromium();

const DOCUMENTS = JSON.parse(fs.readFileSync(path.join(DOCUMENTS_DIR, 'documents.json'), 'utf8'));
const ORIGIN = 'https://approvals.corvane.test';
const CARDS = ['card_read', 'card_write_one_label', 'card_wide_two_labels'];

// Stands in for the bridge the card route injects, recording every message.
function recordHost() {
  window.__cvPosted = [];
  window.__cvViolations = [];
  window.webkit = { messageHandlers: { cv: { postMessage: (m) => window.__cvPosted.push(structuredClone(m)) } } };
  document.addEventListener('securitypolicyviolation',
    (e) => window.__cvViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
}

// Holds back DOMContentLoaded from the page's own listeners until the test
// lets it through, to look at the document as it is before that event.
function holdContentLoaded() {
  window.__cvHold = true;
  window.addEventListener('DOMContentLoaded', (e) => {
    if (window.__cvHold) e.stopImmediatePropagation();
  }, true);
}

const browser = chromiumForFile();

// Opens one document in a fresh page, runs `body` with it, then checks that
// the page fetched nothing, broke no policy and threw nothing.
async function withDocument(name, body, { hold = false } = {}) {
  const doc = DOCUMENTS[name];
  assert.ok(doc, `documents.json has no ${name}`);
  const url = `${ORIGIN}/${doc.file}`;
  const page = await browser.context.newPage();
  const requested = [];
  const consoleErrors = [];
  const pageErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await serveOnly(page, url, doc.csp, path.join(DOCUMENTS_DIR, doc.file), requested);
  await page.addInitScript(recordHost);
  if (hold) await page.addInitScript(holdContentLoaded);
  try {
    await page.goto(url);
    if (!hold) await waitUntilEnabled(page);
    await body(page, doc);
    assert.deepEqual(requested, [], 'the document requested something from the network');
    assert.deepEqual(await page.evaluate(() => window.__cvViolations), [], 'content-security violations');
    assert.deepEqual(consoleErrors, [], 'console errors');
    assert.deepEqual(pageErrors, [], 'script errors');
  } finally {
    await page.close();
  }
}

async function waitUntilEnabled(page) {
  await page.waitForFunction(() => document.querySelector('[data-cv-action]') !== null &&
    document.querySelector('[data-cv-action][aria-disabled]') === null);
}

// The messages posted since the last call.
function takePosted(page) {
  return page.evaluate(() => window.__cvPosted.splice(0));
}

function control(page, label) {
  return page.getByRole('button', { name: label, exact: true });
}

async function focusControl(page, label) {
  const target = control(page, label);
  await target.focus();
  assert.ok(await target.evaluate((el) => el === document.activeElement), `${label} did not take the focus`);
}

async function focusBody(page) {
  await page.evaluate(() => document.activeElement?.blur());
  assert.ok(await page.evaluate(() => document.activeElement === document.body), 'the body does not have the focus');
}

function resolved(result, choice) {
  return choice === undefined ? { action: 'resolve', result } : { action: 'resolve', result, choice };
}

// Presses `key` on the control (or on the body when `label` is null) and
// checks exactly `expected` was posted: one message, or none at all.
async function pressExpecting(page, label, key, expected) {
  if (label === null) await focusBody(page);
  else await focusControl(page, label);
  await page.keyboard.press(key);
  assert.deepEqual(await takePosted(page), expected ? [expected] : [],
    `${key} on ${label ?? 'the body'}`);
}

async function clickExpecting(page, label, expected) {
  await control(page, label).click();
  assert.deepEqual(await takePosted(page), [expected], `click on ${label}`);
}

function labelsOf(doc) {
  switch (doc.kind) {
    case 'card': return ['Deny', 'Allow once', ...doc.accept_all_labels];
    case 'confirmation': return [doc.cancel_label, doc.confirm_label];
    case 'choice': return [...doc.options, doc.cancel_label];
    default: throw new Error(`unknown document kind ${doc.kind}`);
  }
}

function safeAnswer(doc) {
  return doc.kind === 'card' ? { label: 'Deny', result: 'deny' } : { label: doc.cancel_label, result: 'cancel' };
}

describe('approval card', { concurrency: true }, () => {
  for (const name of CARDS) {
    test(`${name}: Escape denies wherever the focus is`, () => withDocument(name, async (page, doc) => {
      for (const label of [null, ...labelsOf(doc)]) {
        await pressExpecting(page, label, 'Escape', resolved('deny'));
      }
    }));

    test(`${name}: Allow once answers a click and no key`, () => withDocument(name, async (page) => {
      await pressExpecting(page, 'Allow once', 'Enter', null);
      await pressExpecting(page, 'Allow once', 'Space', null);
      await clickExpecting(page, 'Allow once', resolved('accept'));
    }));

    test(`${name}: Deny answers a click, Enter and Space`, () => withDocument(name, async (page) => {
      await pressExpecting(page, 'Deny', 'Enter', resolved('deny'));
      await pressExpecting(page, 'Deny', 'Space', resolved('deny'));
      await clickExpecting(page, 'Deny', resolved('deny'));
    }));

    test(`${name}: each Always allow posts its numeric choice`, () => withDocument(name, async (page, doc) => {
      assert.equal(await page.locator('[data-cv-action]').count(), 2 + doc.accept_all_labels.length);
      for (const [choice, label] of doc.accept_all_labels.entries()) {
        await clickExpecting(page, label, resolved('accept_all', choice));
        await pressExpecting(page, label, 'Space', resolved('accept_all', choice));
        await pressExpecting(page, label, 'Enter', resolved('accept_all', choice));
      }
    }));
  }
});

describe('confirmation', { concurrency: true }, () => {
  test('Escape cancels wherever the focus is', () => withDocument('confirmation', async (page, doc) => {
    for (const label of [null, ...labelsOf(doc)]) {
      await pressExpecting(page, label, 'Escape', resolved('cancel'));
    }
  }));

  test('the confirming control answers a click and no key', () => withDocument('confirmation', async (page, doc) => {
    await pressExpecting(page, doc.confirm_label, 'Enter', null);
    await pressExpecting(page, doc.confirm_label, 'Space', null);
    await clickExpecting(page, doc.confirm_label, resolved('confirm'));
  }));

  test('Cancel answers a click, Enter and Space', () => withDocument('confirmation', async (page, doc) => {
    await pressExpecting(page, doc.cancel_label, 'Enter', resolved('cancel'));
    await pressExpecting(page, doc.cancel_label, 'Space', resolved('cancel'));
    await clickExpecting(page, doc.cancel_label, resolved('cancel'));
  }));
});

describe('choice', { concurrency: true }, () => {
  test('each option posts its index as a number', () => withDocument('choice', async (page, doc) => {
    assert.equal(await page.locator('[data-cv-action]').count(), doc.options.length + 1);
    for (const [index, option] of doc.options.entries()) {
      await clickExpecting(page, option, resolved(index));
      await pressExpecting(page, option, 'Space', resolved(index));
      await pressExpecting(page, option, 'Enter', resolved(index));
    }
  }));

  test('Escape and Cancel cancel', () => withDocument('choice', async (page, doc) => {
    for (const label of [null, ...labelsOf(doc)]) {
      await pressExpecting(page, label, 'Escape', resolved('cancel'));
    }
    await pressExpecting(page, doc.cancel_label, 'Enter', resolved('cancel'));
    await clickExpecting(page, doc.cancel_label, resolved('cancel'));
  }));
});

describe('disabled controls', { concurrency: true }, () => {
  for (const name of Object.keys(DOCUMENTS)) {
    test(`${name}: nothing responds before DOMContentLoaded`, () => withDocument(name, async (page, doc) => {
      const states = await page.locator('[data-cv-action]').evaluateAll(
        (els) => els.map((el) => ({ disabled: el.getAttribute('aria-disabled'), tabIndex: el.tabIndex })));
      assert.equal(states.length, labelsOf(doc).length);
      for (const state of states) assert.deepEqual(state, { disabled: 'true', tabIndex: -1 });

      for (const label of labelsOf(doc)) await control(page, label).click({ force: true });
      for (const key of ['Escape', 'Enter', 'Space']) await page.keyboard.press(key);
      assert.deepEqual(await takePosted(page), []);

      // Let the event through: the page comes alive then, and only then.
      await page.evaluate(() => {
        window.__cvHold = false;
        document.dispatchEvent(new Event('DOMContentLoaded', { bubbles: true }));
      });
      await waitUntilEnabled(page);
      const safe = safeAnswer(doc);
      await clickExpecting(page, safe.label, resolved(safe.result));
    }, { hold: true }));

    test(`${name}: a control marked disabled again is ignored`, () => withDocument(name, async (page, doc) => {
      await page.locator('[data-cv-action]').evaluateAll(
        (els) => els.forEach((el) => el.setAttribute('aria-disabled', 'true')));
      for (const label of labelsOf(doc)) await control(page, label).click({ force: true });
      assert.deepEqual(await takePosted(page), []);
      const safe = safeAnswer(doc);
      await pressExpecting(page, null, 'Escape', null);
      await pressExpecting(page, safe.label, 'Enter', null);
    }));
  }
});

// What a card shows of long values: a row that says where data goes stands
// whole however long; another row too long for its lines is marked as cut,
// and its "Show all" opens it whole without deciding anything.
describe('long values', () => {
  test('where data goes leads, cut only with its count; every cut is marked and opens whole',
    () => withDocument('card_long_values', async (page, doc) => {
      // The page measures after layout; wait until it has marked the cut.
      await page.waitForFunction(() => document.querySelector('.cv-kv.cv-cut') !== null);
      const measured = () => page.locator('.cv-kv').evaluateAll((rows) => rows.map((row) => {
        const value = row.querySelector('.cv-value');
        const more = row.querySelector('.cv-more');
        return {
          label: row.firstElementChild.textContent,
          text: value.textContent,
          destination: row.classList.contains('cv-dest'),
          cut: value.scrollHeight > value.clientHeight + 1,
          marked: row.classList.contains('cv-cut') && more !== null && !more.hidden && more.offsetHeight > 0,
        };
      }));
      const before = await measured();
      assert.deepEqual(before.map((r) => r.label), doc.rows.map(([label]) => label));
      for (const [i, [label, value, destination]] of doc.rows.entries()) {
        const row = before[i];
        assert.equal(row.text, value, `${label} does not hold its whole value`);
        assert.equal(row.destination, destination, `${label} is not in the style of its kind`);
        if (destination && row.cut) assert.match(label, /\(\d+\)$/, `${label} was cut without its count`);
        // Every cut is marked; nothing unmarked is cut.
        assert.equal(row.marked, row.cut, `${label}: cut ${row.cut}, marked ${row.marked}`);
      }
      assert.ok(before.find((r) => r.label === 'Actions').cut, 'forty labels fitted two lines');
      assert.ok(before.find((r) => r.label === 'To (40)').cut, 'forty recipients fitted three lines');
      assert.ok(!before.find((r) => r.label === 'Forward to').cut);
      assert.ok(!before.find((r) => r.label === 'Criteria').cut);

      assert.equal(await page.getByRole('button', { name: 'Show all' }).count(), 2);
      await page.locator('.cv-more:not([hidden])').evaluateAll((buttons) => buttons.forEach((b) => b.click()));
      for (const row of await measured()) assert.ok(!row.cut && !row.marked, `${row.label} did not open whole`);
      assert.deepEqual(await takePosted(page), [], 'opening a value decided something');
      await pressExpecting(page, null, 'Escape', resolved('deny'));
    }));
});
