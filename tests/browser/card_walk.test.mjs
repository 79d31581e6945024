// The write cards card_walk built, each tool of the registry with long text
// in every argument it takes, opened in headless Chromium under the policy
// the card route serves them with: every value the call carries is visible
// whole, or sits in a row marked as cut whose "Show all" opens it whole; a
// value that says where the data goes is in a row of its own, cut only
// under a label that counts what it holds; the card's Effect row is in view
// however many recipients lead it; and opening a value decides nothing.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { chromiumForFile, loadChromium, serveOnly } from './chromium.mjs';

const CARDS_DIR = process.env.CORVANE_CARD_WALK_DIR;
if (!CARDS_DIR) throw new Error('CORVANE_CARD_WALK_DIR must name the directory card_walk wrote.');
await loadChromium();

const CARDS = JSON.parse(fs.readFileSync(path.join(CARDS_DIR, 'cards.json'), 'utf8'));
const ORIGIN = 'https://approvals.corvane.test';

const browser = chromiumForFile();

// Where each value shows on the page: whether an element holds it whole and
// visible, whether it is in a row that says where data goes, and whether a
// row that cuts it is marked as cut.
function measure(values) {
  const clipped = (el) => el.hasAttribute('data-cv-clamp') && el.scrollHeight > el.clientHeight + 1;
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  const holders = [...document.querySelectorAll('.cv-value, .cv-details, .cv-wide-right, .cv-quote')];
  return values.map((value) => {
    const holding = holders.filter((el) => el.textContent.includes(value.text) && shown(el));
    const cut = holding.filter(clipped);
    const whole = holding.filter((el) => !clipped(el));
    const label = (el) => el.parentElement.firstElementChild.textContent;
    return {
      argument: value.argument,
      found: holding.length > 0,
      whole: whole.length > 0,
      destination: whole.some((el) => el.closest('.cv-dest') !== null)
        || (cut.length > 0 && cut.every((el) => el.closest('.cv-dest') !== null && /\(\d+\)$/.test(label(el)))),
      marked: cut.length > 0 && cut.every((el) => {
        const row = el.parentElement;
        const more = row.querySelector('.cv-more');
        return row.classList.contains('cv-cut') && more !== null && !more.hidden && more.offsetHeight > 0;
      }),
    };
  });
}

async function withCard(card, body) {
  const url = `${ORIGIN}/${card.file}`;
  const page = await browser.context.newPage();
  const requested = [];
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await serveOnly(page, url, card.csp, path.join(CARDS_DIR, card.file), requested);
  await page.addInitScript(() => {
    window.__cvPosted = [];
    window.webkit = { messageHandlers: { cv: { postMessage: (m) => window.__cvPosted.push(m) } } };
  });
  try {
    await page.goto(url);
    await body(page);
    assert.deepEqual(requested, [], 'the card requested something from the network');
    assert.deepEqual(pageErrors, [], 'script errors');
    assert.deepEqual(await page.evaluate(() => window.__cvPosted), [], 'opening values decided something');
  } finally {
    await page.close();
  }
}

describe('every write tool of the registry', { concurrency: 2 }, () => {
  test('the walk holds a card for each write tool', () => {
    assert.ok(CARDS.length >= 51, `only ${CARDS.length} cards`);
  });

  for (const card of CARDS) {
    test(`${card.tool}: every value visible or marked as cut and opened whole`, () => withCard(card, async (page) => {
      const first = await page.evaluate(measure, card.values);
      for (const [i, seen] of first.entries()) {
        const what = `${card.tool} ${seen.argument}: ${card.values[i].text.slice(0, 40)}`;
        assert.ok(seen.found, `${what} is not on the card`);
        if (card.values[i].destination) {
          assert.ok(seen.destination, `${what} says where the data goes and is not in its own row, or cut uncounted`);
        }
        if (!seen.whole) assert.ok(seen.marked, `${what} is cut without a mark`);
      }
      // What the write does stays in view below however many recipients.
      const effect = await page.evaluate(() => {
        const row = [...document.querySelectorAll('.cv-kv')].find((r) => r.firstElementChild.textContent === 'Effect');
        return row ? row.getBoundingClientRect().bottom <= window.innerHeight : null;
      });
      if (effect !== null) assert.ok(effect, `${card.tool}: the Effect row is below the fold`);
      // Open every cut value; then each is whole.
      await page.locator('.cv-more:not([hidden])').evaluateAll((buttons) => buttons.forEach((b) => b.click()));
      const opened = await page.evaluate(measure, card.values);
      for (const seen of opened) assert.ok(seen.whole, `${card.tool} ${seen.argument} did not open whole`);
    }));
  }
});
