// The headless Chromium the Node browser tests drive. A missing browser or
// playwright-core fails the test file at load instead of skipping it, so an
// unprepared machine never reports the browser checks as passed.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';

export const CHROMIUM = '/usr/bin/chromium';

// How long a test waits for an awaited event (a page load, a control, a
// request) before it fails: generous, so a loaded 2-core machine still passes.
export const DEADLINE_MS = 60_000;

// Off: anything that would reach outside the test machine or wait on it.
const ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

let loaded;

// playwright-core's chromium, after checking the browser is installed.
export async function loadChromium() {
  if (loaded) return loaded;
  if (!fs.existsSync(CHROMIUM)) {
    throw new Error(`${CHROMIUM} is missing: run scripts/install-deps to install chromium.`);
  }
  try {
    ({ chromium: loaded } = await import('playwright-core'));
  } catch (error) {
    throw new Error(`playwright-core could not be loaded (run scripts/install-deps): ${error.message}`);
  }
  return loaded;
}

// The launch options every test shares, with `extra` (e.g. a viewport) added;
// its `args` come after the shared ones.
export function chromiumOptions(extra = {}) {
  return { executablePath: CHROMIUM, headless: true, ...extra, args: [...ARGS, ...(extra.args ?? [])] };
}

// A persistent browser context over `userDataDir`.
export async function launchChromium(userDataDir, extra = {}) {
  const chromium = await loadChromium();
  return chromium.launchPersistentContext(userDataDir, chromiumOptions(extra));
}

// Signs `context` in through a sign-in link, as a person's browser opens one:
// the redirect sets the session cookie and its page keeps the session's
// origin key in the origin's storage, where every later tab finds it.
export async function signInThrough(context, link) {
  const page = await context.newPage();
  await page.goto(link);
  await page.waitForFunction((key) => !window.location.search.includes('cv_page=')
    && window.localStorage.getItem(key) !== null, 'cv_origin_key');
  await page.close();
}

// A page view arrives at the sign-in page's opener first, which fetches a
// ticket and navigates once more to the page asked for; this waits until that
// page is the one shown, so nothing is read from the opener on its way out.
export async function waitForOpenedPage(page) {
  await page.waitForFunction(() => document.readyState === 'complete'
    && !document.documentElement.classList.contains('cv-opening')
    && !window.location.search.includes('cv_page='));
}

// One browser for a whole test file: launched over a fresh user-data
// directory before its tests, closed and the directory removed after them.
// The returned object's `context` is the persistent context once launched.
export function chromiumForFile(extra = {}) {
  const browser = { context: undefined };
  let userDataDir;
  before(async () => {
    userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-chromium-'));
    browser.context = await launchChromium(userDataDir, extra);
    browser.context.setDefaultTimeout(DEADLINE_MS);
  });
  after(async () => {
    await browser.context?.close();
    if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
  });
  return browser;
}

// Serves `file` at `url` under the content policy `csp` and refuses every
// other request, noting its address in `requested`, so a page is judged with
// nothing fetched from anywhere.
export async function serveOnly(page, url, csp, file, requested) {
  await page.route('**/*', (route) => {
    if (route.request().url() === url) {
      return route.fulfill({
        status: 200,
        contentType: 'text/html; charset=utf-8',
        headers: { 'content-security-policy': csp },
        body: fs.readFileSync(file),
      });
    }
    requested.push(route.request().url());
    return route.abort('blockedbyclient');
  });
}
