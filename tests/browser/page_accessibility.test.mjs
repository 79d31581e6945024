// The approval pages for a person on the keyboard and a screen reader:
// approval_pages_server runs the real web server with real prompts blocked
// on their threads, and each test drives one page with keys only (load, Tab
// order, a live update, Deny, Escape), asserting where the focus is after
// every step. axe-core runs on /approvals with pending cards, a card page, a
// confirmation page, /settings and /security, in the light and the dark
// scheme; any serious or critical violation fails the test, and so does one
// of the rules these pages once broke. The lesser ones are written to
// $CORVANE_ARTEFACTS/accessibility.json.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchChromium, loadChromium, signInThrough, waitForOpenedPage, DEADLINE_MS } from './chromium.mjs';
import { TestServer, requiredServer } from './test_server.mjs';

const SERVER = requiredServer('CORVANE_APPROVAL_PAGES_SERVER', 'approval_pages_server');
await loadChromium();

const AXE_SOURCE = fs.readFileSync(path.resolve('node_modules/axe-core/axe.min.js'), 'utf8');
const ARTEFACTS = process.env.CORVANE_ARTEFACTS ?? path.dirname(SERVER);
const RULE = 'Always allow reading mail from alice@example.com';
const READ_TITLE = 'Read "Quarterly numbers"';
const WRITE_TITLE = 'Update "plan.md"';
const TURN_ON_STEP_UP = 'Turn on step-up';
// Rules these pages once broke: held whatever impact axe gives them.
const MENDED_RULES = ['document-title', 'page-has-heading-one', 'landmark-one-main', 'region',
  'landmark-no-duplicate-main', 'landmark-main-is-top-level', 'color-contrast'];

const server = new TestServer(SERVER, 'approval_pages_server');
let origin;
let context;
const lesser = {};

before(async () => {
  await server.start('corvane-approval-pages-');
  origin = server.origin;
  context = await launchChromium(path.join(server.root, 'chromium'), { viewport: { width: 1000, height: 800 } });
  context.setDefaultTimeout(DEADLINE_MS);
  await signInThrough(context, server.info.sign_in);
});

after(async () => {
  await context?.close();
  await server.stop();
  fs.mkdirSync(ARTEFACTS, { recursive: true });
  fs.writeFileSync(path.join(ARTEFACTS, 'accessibility.json'), `${JSON.stringify(lesser, null, 2)}\n`);
});

// ---- helpers ---------------------------------------------------------------

async function open(where) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.errors = errors;
  await page.goto(`${origin}${where}`);
  await waitForOpenedPage(page);
  return page;
}

// Runs axe-core in the page in both colour schemes. Evaluated through
// DevTools, so the page keeps its own content-security policy: a script tag
// would be refused by it.
async function checkAccessibility(page, name) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE_SOURCE);
    const violations = await page.evaluate(async () => {
      const result = await window.axe.run(document, { resultTypes: ['violations'] });
      return result.violations.map((v) => ({
        id: v.id, impact: v.impact, help: v.help,
        nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary}`),
      }));
    });
    const blocking = violations.filter((v) => v.impact === 'serious' || v.impact === 'critical' ||
      MENDED_RULES.includes(v.id));
    assert.deepEqual(blocking, [], `${name} (${scheme}): serious or critical axe violations`);
    lesser[`${name} (${scheme})`] = violations;
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

// What the focused element is, as a person would hear it: its role-ish tag
// and accessible name ("body" when nothing has the focus).
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    const name = el.getAttribute('aria-label') || el.textContent.trim();
    return `${el.getAttribute('role') || el.tagName.toLowerCase()} ${name}`;
  });
}

async function waitForFocus(page, expected) {
  try {
    await page.waitForFunction((want) => {
      const el = document.activeElement;
      if (!el || el === document.body) return want === 'body';
      const name = el.getAttribute('aria-label') || el.textContent.trim();
      return `${el.getAttribute('role') || el.tagName.toLowerCase()} ${name}` === want;
    }, expected);
  } catch (error) {
    assert.equal(await focused(page), expected);
    throw error;
  }
}

// Presses Tab `count` times and returns where the focus went each time.
async function tabThrough(page, count) {
  const seen = [];
  for (let i = 0; i < count; i++) {
    await page.keyboard.press('Tab');
    seen.push(await focused(page));
  }
  return seen;
}

// Presses Tab until `target` has the focus (at most 10 times) and returns
// where the focus went on the way.
async function tabUntil(page, target) {
  const seen = [];
  while (seen.at(-1) !== target) {
    assert.ok(seen.length < 10, `Tab never reached ${target}: ${JSON.stringify(seen)}`);
    await page.keyboard.press('Tab');
    seen.push(await focused(page));
  }
  return seen;
}

// Moves the keyboard's starting point to the top of the page, as a click
// on the header's empty corner does.
async function startAtTop(page) {
  await page.mouse.click(2, 2);
  assert.equal(await focused(page), 'body');
}

function toastShows(page, text) {
  return page.waitForFunction((t) => document.getElementById('cv-shell-toast')?.textContent === t, text);
}

// Waits until the page rendered an approvals event of `n` rows.
function waitForLiveCount(page, n) {
  const text = n === 0 ? 'No approvals pending' : n === 1 ? '1 approval pending' : `${n} approvals pending`;
  return page.waitForFunction((t) => document.getElementById('cv-shell-announcer')?.textContent === t, text);
}

function rowIds(page) {
  return page.$$eval('#cv-list .cv-row', (rows) => rows.map((r) => r.dataset.approvalId));
}

// ---- the approval list -------------------------------------------------------

describe('approval list with the keyboard', () => {
  test('focus lands on the first Review and stays there through the first live event', async () => {
    const page = await open('/approvals');
    await waitForFocus(page, `a Review: ${RULE}`);
    // The stream's first event re-renders the list; the focus must survive it.
    await waitForLiveCount(page, 3);
    assert.equal(await focused(page), `a Review: ${RULE}`);
    await checkAccessibility(page, '/approvals');
    await page.screenshot({ path: path.join(ARTEFACTS, 'approvals_keyboard.png'), fullPage: true });
    await page.close();
  });

  test('Tab walks the header, the notice, the toolbar and each row in reading order', async () => {
    const page = await open('/approvals');
    await waitForLiveCount(page, 3);
    await startAtTop(page);
    assert.deepEqual(await tabThrough(page, 16), [
      'a Approvals', 'a Settings', `a ${TURN_ON_STEP_UP}`, 'button Dismiss',
      'input Select all batchable approvals',
      `button Details: ${RULE}`, `a Review: ${RULE}`, `button Deny: ${RULE}`,
      'input Select this approval', `button Details: ${WRITE_TITLE}`, `a Review: ${WRITE_TITLE}`,
      `button Deny: ${WRITE_TITLE}`,
      'input Select this approval', `button Details: ${READ_TITLE}`, `a Review: ${READ_TITLE}`,
      `button Deny: ${READ_TITLE}`,
    ]);
    // The notice's link has the same 2 px ring as every other control.
    await startAtTop(page);
    await tabUntil(page, `a ${TURN_ON_STEP_UP}`);
    assert.deepEqual(await page.evaluate(() => {
      const style = getComputedStyle(document.activeElement);
      return [style.outlineStyle, style.outlineWidth];
    }), ['solid', '2px']);
    await page.close();
  });

  test('a live update keeps the focus on the same control; Details names a confirmation; Deny moves on', async () => {
    const page = await open('/approvals');
    await waitForLiveCount(page, 3);
    await waitForFocus(page, `a Review: ${RULE}`);

    // A new approval arrives above: the person stays where they were.
    const { id: fresh } = await server.command('card Read "Lunch plans"');
    await waitForLiveCount(page, 4);
    assert.equal((await rowIds(page))[0], fresh);
    assert.equal(await focused(page), `a Review: ${RULE}`);

    // Details of the confirmation say what it asks.
    await page.keyboard.press('Shift+Tab');
    await waitForFocus(page, `button Details: ${RULE}`);
    await page.keyboard.press('Enter');
    const rule = page.locator('.cv-row', { has: page.getByRole('button', { name: `Details: ${RULE}` }) });
    await rule.locator('.cv-detail-line').first().waitFor();
    assert.deepEqual(await rule.locator('.cv-detail-line').allTextContents(), [
      'Dialog: Corvane — Confirm Auto-Accept Rule',
      `Message: Corvane will create an auto-accept rule:\n${RULE}\nFuture matching requests will be approved automatically, without a popup.`,
    ]);
    assert.equal(await focused(page), `button Details: ${RULE}`);

    // Deny with Enter: the row goes and the next row's Deny takes the focus.
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await waitForFocus(page, `button Deny: ${RULE}`);
    await page.keyboard.press('Enter');
    await waitForFocus(page, `button Deny: ${WRITE_TITLE}`);
    assert.ok(!(await page.getByRole('button', { name: `Deny: ${RULE}` }).count()));
    // The live event that follows the denial keeps it there.
    await waitForLiveCount(page, 3);
    assert.equal(await focused(page), `button Deny: ${WRITE_TITLE}`);
    await page.close();
  });
});

// ---- decision documents -------------------------------------------------------

describe('decision pages with the keyboard', () => {
  test('a card page: Tab order, Enter on Allow once does nothing, Escape denies', async () => {
    const { id } = await server.command('card Read "Budget"');
    const page = await open(`/approvals/${encodeURIComponent(id)}`);
    await page.waitForFunction(() => document.querySelector('[data-cv-action][aria-disabled]') === null);
    assert.equal(await page.title(), 'Read "Budget" — Corvane');
    assert.equal(await focused(page), 'body');
    await checkAccessibility(page, 'card page');

    const order = (await tabUntil(page, 'button Allow once')).filter((f) => f.startsWith('button'));
    assert.deepEqual(order, ['button Deny', 'button Allow once']);
    // Allow once says it is activated by a click, to the ear and the eye.
    const allow = page.getByRole('button', { name: 'Allow once', exact: true });
    assert.match(await allow.evaluate((el) => document.getElementById(el.getAttribute('aria-describedby')).textContent),
      /^Click to allow\. Keys never approve here/);
    assert.ok(await page.locator('.cv-click-hint').isVisible(), 'the hint shows while Allow once has the focus');
    await page.screenshot({ path: path.join(ARTEFACTS, 'card_click_hint.png') });

    await page.keyboard.press('Enter');
    await page.keyboard.press('Space');
    assert.equal(new URL(page.url()).pathname, `/approvals/${encodeURIComponent(id)}`);

    await page.keyboard.press('Escape');
    await page.waitForURL(`${origin}/approvals`);
    await toastShows(page, 'Denied.');
    assert.ok(!(await rowIds(page)).includes(id));
    await waitForFocus(page, `a Review: ${(await page.locator('.cv-row .cv-title').first().textContent())}`);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a write card page passes axe', async () => {
    const page = await open(`/approvals/${encodeURIComponent(server.info.write)}`);
    await page.waitForFunction(() => document.querySelector('[data-cv-action][aria-disabled]') === null);
    assert.equal(await page.title(), `${WRITE_TITLE} — Corvane`);
    await checkAccessibility(page, 'write card page');
    await page.close();
  });

  test('a confirmation page: Tab order, Enter on Confirm does nothing, Escape cancels', async () => {
    const { id } = await server.command('rule Always allow reading mail from bob@example.com');
    const page = await open(`/approvals/${encodeURIComponent(id)}`);
    await page.waitForFunction(() => document.querySelector('[data-cv-action][aria-disabled]') === null);
    assert.equal(await page.title(), 'Corvane — Confirm Auto-Accept Rule');
    await checkAccessibility(page, 'confirmation page');

    const order = (await tabUntil(page, 'button Confirm')).filter((f) => f.startsWith('button'));
    assert.deepEqual(order, ['button Cancel', 'button Confirm']);
    assert.ok(await page.locator('.cv-click-hint').isVisible());
    await page.keyboard.press('Enter');
    assert.equal(new URL(page.url()).pathname, `/approvals/${encodeURIComponent(id)}`);
    await page.keyboard.press('Escape');
    await page.waitForURL(`${origin}/approvals`);
    await toastShows(page, 'Denied.');
    assert.ok(!(await rowIds(page)).includes(id));
    await page.close();
  });
});

// ---- settings and security -------------------------------------------------------

describe('settings and security pages', () => {
  test('/settings passes axe and fits narrow screens', async () => {
    const page = await open('/settings');
    await page.waitForSelector('.cvs-nav');
    for (const section of ['Connectors', 'Auto-accept', 'Privacy Filter', 'Audit Log', 'About', 'General']) {
      await page.getByRole('tab', { name: section, exact: true }).click();
      await page.getByRole('tab', { name: section, exact: true, selected: true }).waitFor();
      await checkAccessibility(page, `/settings ${section}`);
    }
    for (const width of [640, 360]) {
      await page.setViewportSize({ width, height: 800 });
      const install = page.getByRole('button', { name: 'Install Organization Config…' });
      const box = await install.boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= width, `Install Organization Config… fits at ${width} px`);
      assert.ok(await install.evaluate((el) => el.scrollWidth <= el.clientWidth), `its label is whole at ${width} px`);
      const detail = page.locator('.cvs-row', { has: page.getByRole('radiogroup', { name: 'Detail level' }) });
      const text = await detail.locator('.cvs-row-desc').boundingBox();
      const control = await detail.getByRole('radiogroup').boundingBox();
      const overlaps = text.x < control.x + control.width && control.x < text.x + text.width &&
        text.y < control.y + control.height && control.y < text.y + text.height;
      assert.ok(!overlaps, `Detail level covers its description at ${width} px`);
      await page.screenshot({ path: path.join(ARTEFACTS, `settings_${width}.png`), fullPage: true });
    }
    await page.close();
  });

  test('/security passes axe', async () => {
    const page = await open('/security');
    await page.waitForSelector('#cv-security-page');
    await checkAccessibility(page, '/security');
    await page.close();
  });
});
