// Drives a card with the bridge the card route injects, in headless
// Chromium: what the page does with each answer of the decide route. A
// refusal that says why (the passkey files not answering, say) is shown
// above the buttons as text, and the card stays, undecided, to try again;
// other failures replace the page with the failure text. The card and its
// decide route are served in the browser (page.route), nothing else is
// reachable.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { chromiumForFile, loadChromium } from './chromium.mjs';

const DOCUMENTS_DIR = process.env.CORVANE_APPROVAL_DOCUMENTS;
if (!DOCUMENTS_DIR) {
  throw new Error('CORVANE_APPROVAL_DOCUMENTS must name the directory approval_documents wrote.');
}
await loadChromium();

const CARD = JSON.parse(fs.readFileSync(path.join(DOCUMENTS_DIR, 'bridged.json'), 'utf8')).card;
const ORIGIN = 'https://approvals.corvane.test';
const PASSKEY_FILES_STALLED = "Corvane's passkey files in its data folder did not answer in time (a disk or network "
  + 'share that stopped answering, perhaps), so nothing was decided.';

const browser = chromiumForFile();

// Opens the card with the decide route answering `answers` in turn (an
// answer of null fails the request as a network failure would), runs `body`,
// then checks nothing else was fetched and no script failed. `posted` holds
// the decide requests' bodies.
async function withCard(answers, body) {
  const page = await browser.context.newPage();
  const posted = [];
  const stray = [];
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.route('**/*', (route) => {
    const request = route.request();
    const url = request.url();
    if (url === `${ORIGIN}/${CARD.file}`) {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8',
        headers: { 'content-security-policy': CARD.csp }, body: fs.readFileSync(path.join(DOCUMENTS_DIR, CARD.file)) });
    }
    if (url === `${ORIGIN}${CARD.decide_url}` && request.method() === 'POST') {
      posted.push(JSON.parse(request.postData()));
      const answer = answers.shift();
      if (!answer) return route.abort('failed');
      return route.fulfill({ status: answer.status, contentType: 'application/json', body: JSON.stringify(answer.body) });
    }
    if (url === `${ORIGIN}/approvals`) {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: '<!doctype html><p>list</p>' });
    }
    stray.push(url);
    return route.abort('blockedbyclient');
  });
  try {
    await page.goto(`${ORIGIN}/${CARD.file}`);
    await page.waitForFunction(() => document.querySelector('[data-cv-action][aria-disabled]') === null);
    await body(page, posted);
    assert.deepEqual(stray, [], 'the card requested something else');
    assert.deepEqual(pageErrors, [], 'script errors');
  } finally {
    await page.close();
  }
}

const allowOnce = (page) => page.getByRole('button', { name: 'Allow once' });
const notice = (page) => page.locator('#cv-decide-notice');

describe('card bridge', () => {
  test('a refusal that says why is shown above the buttons as text, and the card stays to try again', () => {
    const markup = 'The files <img src="x" data-injected="1"> did not answer.';
    return withCard([
      { status: 503, body: { error: 'passkey_files_not_answering', message: PASSKEY_FILES_STALLED } },
      { status: 503, body: { error: 'passkey_files_not_answering', message: markup } },
      { status: 200, body: { status: 'ok' } },
    ], async (page, posted) => {
      await allowOnce(page).click();
      await notice(page).waitFor();
      assert.equal(await notice(page).textContent(), PASSKEY_FILES_STALLED);
      assert.equal(await notice(page).getAttribute('role'), 'alert');
      // Above the button row, the card and its buttons still there.
      assert.ok(await page.evaluate(() => {
        const box = document.getElementById('cv-decide-notice');
        return box.nextElementSibling !== null && box.nextElementSibling.classList.contains('cv-btn-row');
      }));
      assert.deepEqual(posted, [{ action: 'resolve', result: 'accept', csrf: CARD.csrf }]);

      // Tried again: the next refusal's message replaces the first, as text.
      await allowOnce(page).click();
      await page.waitForFunction((text) => document.getElementById('cv-decide-notice').textContent === text, markup);
      assert.equal(await page.locator('[data-injected]').count(), 0, 'the message was read as HTML');
      assert.equal(await page.locator('.cv-decide-notice').count(), 1);

      // And once the decision goes through, the page leaves with its toast.
      await allowOnce(page).click();
      await page.waitForURL(`${ORIGIN}/approvals`);
      assert.deepEqual(JSON.parse(await page.evaluate(() => window.sessionStorage.getItem('cv_toast'))),
        { msg: CARD.decided });
      assert.equal(posted.length, 3);
    });
  });

  test('a failure that says nothing replaces the card with the failure text', async () => {
    const cases = [
      { name: 'a status without a message', answer: { status: 500, body: { error: 'internal' } } },
      { name: 'an expired passkey check', answer: { status: 400, body: { error: 'step_up_expired' } } },
      { name: 'a network failure', answer: null },
    ];
    for (const c of cases) {
      await withCard([c.answer], async (page) => {
        await allowOnce(page).click();
        await page.waitForFunction((text) => document.body.textContent === text, CARD.failed);
        assert.equal(await notice(page).count(), 0, c.name);
      });
    }
  });
});
