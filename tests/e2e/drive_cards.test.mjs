// The cards of two Drive reads as a person sees them: the real daemon signed
// in to google_fake_server (files from tests/fixtures/drive/road.json), an
// MCP client reading a Google Doc and a PDF, and headless Chromium signed in
// through a link from `--print-sign-in-link`, opening each card, saving it
// as a screenshot to $CORVANE_ARTEFACTS, and allowing it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchChromium, loadChromium, waitForOpenedPage, DEADLINE_MS } from '../browser/chromium.mjs';
import {
  FakeCompanion, GoogleFake, requiredProgram, signInLink, startGoogleDaemon, temporaryInstall, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');
const ARTEFACTS = process.env.CORVANE_ARTEFACTS || path.join(os.tmpdir(), 'corvane-artefacts');
await loadChromium();

const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/drive/road.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));

const install = temporaryInstall('corvane-drive-cards-');
const google = new GoogleFake(FAKE_SERVER, FIXTURE_PATH);
const companion = new FakeCompanion(path.join(install.dataRoot, 'companion.sock'));
let daemon;
let context;
let page;

before(async () => {
  daemon = await startGoogleDaemon(APP, install, { google, companion, fixture: FIXTURE }, {
    connectors: ['drive'],
    approvals: { hold_window_seconds: 120, adaptive_hold: false },
    clientName: 'corvane-drive-cards',
    reason: 'drive cards test',
  });

  context = await launchChromium(path.join(install.root, 'chromium'), { viewport: { width: 1100, height: 900 } });
  context.setDefaultTimeout(DEADLINE_MS);
  page = await context.newPage();
  page.on('pageerror', (e) => { throw new Error(`script error on ${page.url()}: ${e.message}`); });
  const response = await page.goto(await signInLink(APP, install));
  assert.equal(response.status(), 200);
});

after(async () => {
  await context?.close();
  await daemon?.stop();
  await companion.stop();
  await google.stop();
  fs.rmSync(install.root, { recursive: true, force: true });
});

// Opens the held call's card, saves it as drive-card-<name>.png, allows it,
// and returns the call's result.
async function openSaveAndAllow(fileId, name, check) {
  const { id, state } = await daemon.held('drive_get_file_content', { file_id: fileId });
  await page.goto(new URL(`/approvals/${id}`, daemon.base).href);
  await page.waitForFunction(() => document.querySelector('[data-cv-action][aria-disabled]') === null);
  await check();
  fs.mkdirSync(ARTEFACTS, { recursive: true });
  const file = path.join(ARTEFACTS, `drive-card-${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  assert.ok(fs.statSync(file).size > 0, `${file} is empty`);
  await page.getByRole('button', { name: 'Allow once', exact: true }).click();
  await page.waitForURL(/\/approvals$/);
  // The next card is opened only once the list itself is shown, so the
  // opener's navigation to it cannot cut that short.
  await waitForOpenedPage(page);
  return valueOf(await state.result);
}

describe('Drive read cards in Chromium', () => {
  test("a Doc read's card shows the file and its Markdown", async () => {
    const read = await openSaveAndAllow('doc-launch', 'doc', async () => {
      await page.getByText('Launch plan').first().waitFor();
      await page.getByText(/urgent/).first().waitFor();
      await page.getByText('ann@example.com').first().waitFor();
    });
    assert.equal(read.file_id, 'doc-launch');
    assert.deepEqual(read.text_colors, [{ text: 'red', hex: '#ff0000' }]);
  });

  test("a PDF read's card shows the PDF itself", async () => {
    const read = await openSaveAndAllow('pdf-summary', 'pdf', async () => {
      await page.getByText('Q3 summary.pdf').first().waitFor();
      const embed = page.locator('embed[type="application/pdf"]');
      assert.equal(await embed.count(), 1);
      assert.match(await embed.getAttribute('src'), /^data:application\/pdf;base64,JVBERi0xLjQK/);
    });
    assert.equal(read.content, '[binary content \u2014 40000 bytes; use drive_download_file to save it]');
  });
});
