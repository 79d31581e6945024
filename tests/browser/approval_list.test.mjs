// Drives the approval list page in headless Chromium: selection and the
// toolbar, group boxes, live renders, Deny and Deny selected, Approve
// selected with its passkey retry, the stored toast and the first focus.
// Pages come from list_documents, served by a loopback server under their
// content-security policy; the same server fakes the decide, batch and
// preview routes and records what the page sent.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { launchChromium, loadChromium, DEADLINE_MS } from './chromium.mjs';

const PAGES_DIR = process.env.CORVANE_LIST_DOCUMENTS;
if (!PAGES_DIR) throw new Error('CORVANE_LIST_DOCUMENTS must name the directory list_documents wrote.');
await loadChromium();

const INDEX = JSON.parse(fs.readFileSync(path.join(PAGES_DIR, 'index.json'), 'utf8'));
const READS = Array.from({ length: 9 }, (_, i) => `read${i + 1}`);
const WRITES = ['write1', 'write2', 'write3'];
const PASSKEY_FILES_STALLED = "Corvane's passkey files in its data folder did not answer in time (a disk or network "
  + 'share that stopped answering, perhaps), so nothing was decided.';

// What the fake routes answer, set per test, and what they were sent.
let routes;
let requests;
beforeEach(() => {
  requests = [];
  routes = {
    decide: () => ({ status: 200, body: { status: 'ok' } }),
    batch: (body) => ({ status: 200, body: { batch_id: 'b-fresh', results: body.items.map((i) => ({ id: i.id, outcome: 'applied' })) } }),
    preview: () => ({ status: 404, body: { error: 'not found' } }),
  };
});

function readBody(req) {
  return new Promise((resolve) => {
    let data = '';
    req.on('data', (chunk) => { data += chunk; });
    req.on('end', () => resolve(data));
  });
}

function reply(res, { status, body }) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const text = await readBody(req);
  const body = text ? JSON.parse(text) : null;
  requests.push({ method: req.method, path: url.pathname, body });
  const page = Object.values(INDEX).find((p) => `/${p.file}` === url.pathname);
  if (page && req.method === 'GET') {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'content-security-policy': page.csp });
    res.end(fs.readFileSync(path.join(PAGES_DIR, page.file)));
    return;
  }
  if (req.method === 'POST' && url.pathname === '/api/approvals/batch/decide') return reply(res, routes.batch(body));
  let match = url.pathname.match(/^\/api\/approvals\/([^/]+)\/decide$/);
  if (req.method === 'POST' && match) return reply(res, routes.decide(decodeURIComponent(match[1]), body));
  match = url.pathname.match(/^\/api\/approvals\/([^/]+)\/preview$/);
  if (req.method === 'GET' && match) return reply(res, routes.preview(decodeURIComponent(match[1])));
  res.writeHead(404);
  res.end();
});

let origin;
let context;
let userDataDir;

before(async () => {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-chromium-'));
  context = await launchChromium(userDataDir, { viewport: { width: 900, height: 900 } });
  context.setDefaultTimeout(DEADLINE_MS);
});

after(async () => {
  await context?.close();
  if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
  server.close();
});

// Stands in for the passkey script the route appends after the body.
function fakePasskeys() {
  window.__cvPasskeyCalls = [];
  window.__cvViolations = [];
  window.__cvAlerts = [];
  window.cvWebauthnGet = async (optionsText) => {
    window.__cvPasskeyCalls.push(optionsText);
    return { id: 'cred', rawId: 'cred', type: 'public-key', response: { signature: 'sig' } };
  };
  window.alert = (message) => window.__cvAlerts.push(String(message));
  document.addEventListener('securitypolicyviolation', (e) => window.__cvViolations.push(e.violatedDirective));
}

// Opens one page, runs `body` with it, then checks that nothing broke the
// policy or threw.
async function withPage(name, body, { setup } = {}) {
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.addInitScript(fakePasskeys);
  if (setup) await setup(page);
  try {
    await page.goto(`${origin}/${INDEX[name].file}`);
    await body(page);
    assert.deepEqual(await page.evaluate(() => window.__cvViolations), [], 'content-security violations');
    assert.deepEqual(pageErrors, [], 'script errors');
  } finally {
    await page.close();
  }
}

const approveButton = (page) => page.locator('#cv-approve-selected');
const rowIds = (page) => page.$$eval('#cv-list .cv-row', (rows) => rows.map((r) => r.dataset.approvalId));
const checkedIds = (page) => page.$$eval('#cv-list input.cv-row-box:checked', (boxes) => boxes.map((b) => b.dataset.select));
const countText = (page) => page.locator('#cv-selected-count').textContent();
const groupBox = (page, connector) => page.locator(`input.cv-group-box[data-connector="${connector}"]`);
const boxState = (locator) => locator.evaluate((b) => (b.indeterminate ? 'some' : b.checked ? 'all' : 'none'));

// A row as the state stream sends it.
function liveRow(id, connector, operationKey, gateKind, extra = {}) {
  return {
    id, kind: 'card', connector, tool: `${connector}_tool`, tool_name: 'Tool', gate_kind: gateKind,
    operation_key: operationKey, pii_detected: false, batchable: true, blocked_reason: '',
    summary: `Summary of ${id}`, created_at: new Date(Date.now() - 90_000).toISOString(),
    expires_at: '', decided: false, ...extra,
  };
}
const queueRows = (ids) => ids.map((id) => (id.startsWith('read')
  ? liveRow(id, 'gmail', 'gmail.read_message', 'review')
  : liveRow(id, 'drive', 'drive.write_file', 'popup')));
const render = (page, rows) => page.evaluate((r) => window.__cvRenderApprovals(r), rows);

describe('approval list', () => {
  test('first paint lays out groups, focuses the first Review link and saves a screenshot', async () => {
    await withPage('queue', async (page) => {
      assert.deepEqual(await page.$$eval('.cv-group-label', (l) => l.map((e) => e.textContent)),
        ['Gmail · read message · 9', 'Drive · write file · 3']);
      assert.equal(await page.locator('.cv-row[data-approval-id="pii"] input').count(), 0);
      const focused = await page.evaluate(() => document.activeElement.getAttribute('href'));
      assert.equal(focused, '/approvals/read1');
      assert.equal(await page.evaluate(() => window.scrollY), 0);
      const artefacts = process.env.CORVANE_ARTEFACTS ?? PAGES_DIR;
      fs.mkdirSync(artefacts, { recursive: true });
      await page.screenshot({ path: path.join(artefacts, 'approval_list_groups.png'), fullPage: true });
    });
  });

  test('selecting 9 reads and 3 writes names both counts on Approve', async () => {
    await withPage('queue', async (page) => {
      assert.equal(await approveButton(page).textContent(), 'Approve selected');
      assert.ok(await approveButton(page).isDisabled());
      await page.getByRole('checkbox', { name: 'Select all batchable approvals' }).check();
      assert.equal(await approveButton(page).textContent(), 'Approve 12 · 9 reads, 3 writes');
      assert.equal(await countText(page), '12 selected');
      assert.deepEqual((await checkedIds(page)).sort(), [...READS, ...WRITES].sort());
      assert.ok(await page.locator('#cv-deny-selected').isEnabled());
      await page.locator('.cv-row[data-approval-id="write2"] input.cv-row-box').uncheck();
      assert.equal(await approveButton(page).textContent(), 'Approve 11 · 9 reads, 2 writes');
      assert.equal(await boxState(page.locator('#cv-select-all')), 'some');
      assert.equal(await boxState(groupBox(page, 'drive')), 'some');
    });
  });

  test('a group box selects exactly its batchable rows, before and after a live render', async () => {
    await withPage('queue', async (page) => {
      await groupBox(page, 'gmail').check();
      assert.deepEqual((await checkedIds(page)).sort(), [...READS].sort());
      assert.equal(await approveButton(page).textContent(), 'Approve 9 · 9 reads');
      await groupBox(page, 'gmail').uncheck();
      assert.deepEqual(await checkedIds(page), []);

      // Live: read3 gone, read10 new, and a forced card of the same pair.
      const ids = ['read10', ...READS.filter((id) => id !== 'read3'), ...WRITES];
      const rows = queueRows(ids);
      rows.splice(1, 0, liveRow('pii2', 'gmail', 'gmail.read_message', 'review',
        { batchable: false, blocked_reason: 'This request can\'t be decided from the list.' }));
      await render(page, rows);
      assert.equal(await page.locator('.cv-group-label').first().textContent(), 'Gmail · read message · 9');
      await groupBox(page, 'gmail').check();
      assert.deepEqual((await checkedIds(page)).sort(), ids.filter((id) => id.startsWith('read')).sort());
      assert.equal(await page.locator('.cv-row[data-approval-id="pii2"] input').count(), 0);
      await page.locator('.cv-row[data-approval-id="write1"] input.cv-row-box').check();
      assert.equal(await boxState(groupBox(page, 'drive')), 'some');
      assert.equal(await boxState(groupBox(page, 'gmail')), 'all');
    });
  });

  test('a live render without a selected id drops it from the selection and the count', async () => {
    await withPage('queue', async (page) => {
      for (const id of ['read1', 'read2', 'write1']) {
        await page.locator(`.cv-row[data-approval-id="${id}"] input.cv-row-box`).check();
      }
      assert.equal(await approveButton(page).textContent(), 'Approve 3 · 2 reads, 1 write');
      await render(page, queueRows([...READS.filter((id) => id !== 'read1'), ...WRITES]));
      assert.equal(await countText(page), '2 selected');
      assert.equal(await approveButton(page).textContent(), 'Approve 2 · 1 read, 1 write');
      assert.deepEqual((await checkedIds(page)).sort(), ['read2', 'write1']);
      assert.equal(await page.locator('#cv-list-heading').textContent(),
        '11 approvals pending · 8 reads · 3 writes');
      // Rendered back in, the id is not selected again.
      await render(page, queueRows([...READS, ...WRITES]));
      assert.equal(await countText(page), '2 selected');
    });
  });

  test('a live render keeps the keyboard on the same control, or the next row\'s when its row is gone', async () => {
    const all = [...READS, ...WRITES];
    const without = (gone) => queueRows(all.filter((id) => !gone.includes(id)));
    const cases = [
      { name: 'row still there', focus: '.cv-row[data-approval-id="read4"] a.cv-btn-review', rows: queueRows(all),
        expected: 'read4 a.cv-btn-review' },
      { name: 'row gone: the next row', focus: '.cv-row[data-approval-id="read1"] [data-deny]', rows: without(['read1']),
        expected: 'read2 [data-deny]' },
      { name: 'last row gone: the one before', focus: '.cv-row[data-approval-id="write3"] [data-details]',
        rows: without(['write3']), expected: 'write2 [data-details]' },
      { name: 'a checkbox', focus: '.cv-row[data-approval-id="write1"] input.cv-row-box', rows: without(['read1']),
        expected: 'write1 input.cv-row-box' },
      { name: 'a group box', focus: 'input.cv-group-box[data-connector="drive"]', rows: without(['read1']),
        expected: 'group drive' },
      { name: 'a row that is no longer batchable', focus: '.cv-row[data-approval-id="read5"] input.cv-row-box',
        rows: queueRows(all).map((r) => (r.id === 'read5' ? { ...r, batchable: false } : r)),
        expected: 'read5 a.cv-btn-review' },
      { name: 'nothing left: the empty state', focus: '.cv-row[data-approval-id="read1"] [data-deny]', rows: [],
        expected: 'empty' },
    ];
    await withPage('queue', async (page) => {
      for (const c of cases) {
        await render(page, queueRows(all));
        await page.locator(c.focus).focus();
        await render(page, c.rows);
        const where = await page.evaluate(() => {
          const el = document.activeElement;
          if (el.classList.contains('cv-empty')) return 'empty';
          if (el.classList.contains('cv-group-box')) return `group ${el.dataset.connector}`;
          const kind = ['a.cv-btn-review', '[data-deny]', '[data-details]', 'input.cv-row-box'].find((k) => el.matches(k));
          return `${el.closest('.cv-row')?.dataset.approvalId} ${kind}`;
        });
        assert.equal(where, c.expected, c.name);
      }
    });
  });

  test('Deny answered 401 leaves the row; a success removes it and offers notifications', async () => {
    await withPage('queue', async (page) => {
      routes.decide = () => ({ status: 401, body: { error: 'unauthorized' } });
      await page.locator('.cv-row[data-approval-id="read1"] [data-deny]').click();
      await page.waitForFunction(() => !document.querySelector('.cv-row[data-approval-id="read1"] [data-deny]').disabled);
      assert.ok((await rowIds(page)).includes('read1'));
      assert.deepEqual(requests.filter((r) => r.method === 'POST').map((r) => [r.path, r.body]),
        [['/api/approvals/read1/decide', { result: 'deny', csrf: INDEX.queue.csrf }]]);
      assert.equal(await page.evaluate(() => window.__cvPrompts), 0);

      routes.decide = () => ({ status: 200, body: { status: 'ok' } });
      await page.locator('.cv-row[data-approval-id="read1"] [data-deny]').click();
      await page.waitForFunction(() => !document.querySelector('.cv-row[data-approval-id="read1"]'));
      assert.equal(await page.evaluate(() => window.__cvPrompts), 1);
      assert.equal(await page.locator('.cv-group-label').first().textContent(), 'Gmail · read message · 8');
    });
  });

  test('Deny selected removes rows answered with success or 409 and keeps the rest', async () => {
    await withPage('queue', async (page) => {
      const answers = { read1: 409, read2: 500, write1: 409 };
      routes.decide = (id) => ({ status: answers[id] ?? 200, body: {} });
      for (const id of ['read1', 'read2', 'write1']) {
        await page.locator(`.cv-row[data-approval-id="${id}"] input.cv-row-box`).check();
      }
      await page.locator('#cv-deny-selected').click();
      await page.waitForFunction(() => !document.querySelector('.cv-row[data-approval-id="write1"]'));
      await page.waitForFunction(() => !document.querySelector('.cv-row[data-approval-id="read1"]'));
      assert.ok((await rowIds(page)).includes('read2'));
      assert.equal(await countText(page), '1 selected');
      assert.ok(await page.locator('#cv-deny-selected').isEnabled());
      // Only 409s and a failure: nothing was denied here, so no pre-prompt.
      assert.equal(await page.evaluate(() => window.__cvPrompts), 0);
    });
  });

  test('Approve selected with step-up runs the passkey prompt and resubmits with the server batch id', async () => {
    await withPage('queue', async (page) => {
      const options = { challenge: 'Y2hhbGxlbmdl', rpId: '127.0.0.1' };
      routes.batch = (body) => (body.webauthn_assertion
        ? { status: 200, body: { batch_id: 'b-42', results: [{ id: 'read1', outcome: 'applied' }, { id: 'write1', outcome: 'already_decided' }, { id: 'read2', outcome: 'unknown' }] } }
        : { status: 428, body: { error: 'step_up_required', batch_id: 'b-42', webauthn_options: options } });
      for (const id of ['read1', 'read2', 'write1']) {
        await page.locator(`.cv-row[data-approval-id="${id}"] input.cv-row-box`).check();
      }
      await approveButton(page).click();
      await page.waitForFunction(() => !document.querySelector('.cv-row[data-approval-id="read1"]'));
      const posts = requests.filter((r) => r.path === '/api/approvals/batch/decide').map((r) => r.body);
      const items = [{ id: 'read1', result: 'accept' }, { id: 'read2', result: 'accept' }, { id: 'write1', result: 'accept' }];
      assert.deepEqual(posts[0], { items, csrf: INDEX.queue.csrf });
      assert.deepEqual(posts[1], {
        items, csrf: INDEX.queue.csrf, batch_id: 'b-42',
        webauthn_assertion: { id: 'cred', rawId: 'cred', type: 'public-key', response: { signature: 'sig' } },
      });
      assert.equal(posts.length, 2);
      assert.deepEqual(await page.evaluate(() => window.__cvPasskeyCalls.map((t) => JSON.parse(t))), [options]);
      const ids = await rowIds(page);
      assert.ok(!ids.includes('write1') && ids.includes('read2'));
      assert.equal(await approveButton(page).textContent(), 'Approve 1 · 1 read');
      assert.ok(await approveButton(page).isEnabled());
      assert.equal(await page.evaluate(() => window.__cvPrompts), 1);
      assert.deepEqual(await page.evaluate(() => window.__cvAlerts), []);
    });
  });

  test('Approve selected alerts the exact text of each refusal', async () => {
    const cases = [
      { name: '401', answer: { status: 401, body: { error: 'bad' } },
        alert: 'That passkey check could not be verified — please try Approve again.' },
      { name: 'enrolment', answer: { status: 403, body: { error: 'passkey_enrollment_required', enroll_url: '/security' } },
        alert: 'This install requires a passkey to approve. Set one up at /security.' },
      { name: 'message', answer: { status: 400, body: { error: 'batch_step_up_per_item', message: 'Decide these individually.' } },
        alert: 'Decide these individually.' },
      { name: 'bare 400', answer: { status: 400, body: { error: 'step_up_expired' } },
        alert: 'Could not approve this batch — please reload and try again.' },
      { name: '428 without options', answer: { status: 428, body: { error: 'step_up_required', batch_id: 'b' } },
        alert: 'Approving needs a passkey, and none is available in this browser.' },
      { name: 'unreadable success', answer: { status: 200, body: 'not a batch reply' },
        alert: 'Could not submit the batch — please reload and try again.' },
      { name: 'other status', answer: { status: 502, body: {} }, alert: null },
      { name: 'other status saying why',
        answer: { status: 503, body: { error: 'passkey_files_not_answering', message: PASSKEY_FILES_STALLED } },
        alert: PASSKEY_FILES_STALLED },
    ];
    await withPage('queue', async (page) => {
      await page.locator('.cv-row[data-approval-id="read1"] input.cv-row-box').check();
      for (const c of cases) {
        routes.batch = () => c.answer;
        await approveButton(page).click();
        await page.waitForFunction(() => !document.getElementById('cv-approve-selected').disabled);
        assert.deepEqual(await page.evaluate(() => window.__cvAlerts.splice(0)), c.alert ? [c.alert] : [], c.name);
        assert.ok((await rowIds(page)).includes('read1'), c.name);
      }
      routes.batch = () => ({ status: 428, body: { batch_id: 'b', webauthn_options: { challenge: 'x' } } });
      await page.evaluate(() => { window.cvWebauthnGet = async () => { throw new Error('The operation was cancelled.'); }; });
      await approveButton(page).click();
      await page.waitForFunction(() => window.__cvAlerts.length === 1);
      assert.deepEqual(await page.evaluate(() => window.__cvAlerts),
        ['Approving needs your passkey, and the prompt failed: The operation was cancelled.']);
    });
  });

  test('Details shows the tool and preview as text, cached per id', async () => {
    await withPage('queue', async (page) => {
      let fetched = 0;
      routes.preview = (id) => { fetched++; return { status: 200, body: { id, preview: { From: '<b>ann</b>', Subject: 'Plans' } } }; };
      const details = page.locator('.cv-row[data-approval-id="read1"] .cv-details');
      await page.locator('.cv-row[data-approval-id="read1"] [data-details]').click();
      await page.waitForFunction(() => document.querySelector('.cv-row[data-approval-id="read1"] .cv-details').textContent !== '');
      assert.deepEqual(await details.locator('.cv-detail-line').allTextContents(),
        ['Tool: gmail_tool', 'From: <b>ann</b>', 'Subject: Plans']);
      assert.equal(await details.locator('b').count(), 0);
      await page.locator('.cv-row[data-approval-id="read1"] [data-details]').click();
      assert.ok(await details.isHidden());
      await page.locator('.cv-row[data-approval-id="read1"] [data-details]').click();
      assert.ok(await details.isVisible());
      assert.equal(fetched, 1);

      // A failed preview is an empty one; a dialog without a tool has nothing to show.
      routes.preview = () => ({ status: 404, body: { error: 'not found' } });
      await page.locator('.cv-row[data-approval-id="confirm"] [data-details]').click();
      const confirm = page.locator('.cv-row[data-approval-id="confirm"] .cv-details');
      await page.waitForFunction(() => document.querySelector('.cv-row[data-approval-id="confirm"] .cv-details').textContent !== '');
      assert.equal(await confirm.textContent(), 'No further details.');
    });
  });

  test('no toolbar when the first paint was empty, also after rows arrive live', async () => {
    await withPage('empty', async (page) => {
      assert.equal(await page.locator('.cv-empty-title').textContent(), 'Nothing is waiting.');
      assert.equal(await page.locator('#cv-list-heading').textContent(), '');
      await render(page, queueRows(['read1', 'read2']));
      assert.equal(await page.locator('#cv-toolbar').count(), 0);
      assert.deepEqual(await rowIds(page), ['read1', 'read2']);
      await groupBox(page, 'gmail').check();
      assert.deepEqual(await checkedIds(page), ['read1', 'read2']);
      assert.equal(await page.locator('.cv-row .cv-kicker').first().textContent(), 'Tool · Gmail · 1m ago');
      await render(page, []);
      assert.equal(await page.locator('.cv-empty-title').textContent(), 'Nothing is waiting.');
    });
  });

  test('live rows show a letter badge for connectors without a first-paint icon, and escape values', async () => {
    await withPage('gmail_only', async (page) => {
      await render(page, [
        liveRow('g1', 'gmail', 'gmail.read_message', 'review'),
        liveRow('d1', 'drive', 'drive.write_file', 'popup'),
        liveRow('n1', '', '', 'popup', { summary: '<img src=x onerror="window.__cvOwned=1">' }),
        liveRow('x"><b>', 'Slack', 'slack.post', 'popup', { tool_name: '<i>t</i>' }),
      ]);
      const mark = (id) => page.locator(`.cv-row[data-approval-id='${id}'] .cv-mark`);
      assert.equal(await mark('g1').getAttribute('class'), 'cv-mark cv-ico cv-ico-gmail');
      assert.equal(await mark('d1').getAttribute('class'), 'cv-mark cv-badge');
      assert.equal(await mark('d1').textContent(), 'D');
      assert.equal(await mark('n1').textContent(), '?');
      assert.equal(await page.locator('#cv-list img, #cv-list b, #cv-list i').count(), 0);
      assert.equal(await page.locator('.cv-row[data-approval-id="n1"] .cv-title').textContent(),
        '<img src=x onerror="window.__cvOwned=1">');
      assert.equal(await page.locator('.cv-row').nth(3).getAttribute('data-approval-id'), 'x"><b>');
      assert.equal(await page.locator('.cv-row').nth(3).locator('a').getAttribute('href'),
        '/approvals/x%22%3E%3Cb%3E');
      assert.equal(await page.evaluate(() => window.__cvOwned), undefined);
    });
  });

  test('a stored toast shows once for 4 seconds and not again on reload', async () => {
    await withPage('empty', async (page) => {
      await page.evaluate(() => sessionStorage.setItem('cv_toast', JSON.stringify({ msg: 'Denied.' })));
      // A paused clock: only runFor moves the toast's timer.
      await page.clock.install();
      await page.clock.pauseAt(Date.now() + 60_000);
      await page.reload();
      const toast = page.locator('#cv-shell-toast');
      assert.equal(await toast.textContent(), 'Denied.');
      assert.equal(await toast.getAttribute('class'), 'shown');
      assert.equal(await page.evaluate(() => sessionStorage.getItem('cv_toast')), null);
      assert.equal(await page.evaluate(() => window.__cvPrompts), 1);
      await page.clock.runFor(3_999);
      assert.equal(await toast.getAttribute('class'), 'shown');
      await page.clock.runFor(2);
      assert.equal(await toast.getAttribute('class'), '');

      await page.reload();
      assert.equal(await toast.textContent(), '');
      assert.equal(await page.evaluate(() => window.__cvPrompts), 0);
    });
  });

  test('phone widths stack the row and make controls at least 44 px high', async () => {
    await withPage('queue', async (page) => {
      await page.setViewportSize({ width: 375, height: 800 });
      const row = page.locator('.cv-row[data-approval-id="read1"]');
      const actions = await row.locator('.cv-actions').boundingBox();
      const main = await row.locator('.cv-row-main').boundingBox();
      assert.ok(actions.y >= main.y + main.height - 1, 'the action strip sits below the identity');
      for (const control of ['[data-details]', 'a.cv-btn-review', '[data-deny]']) {
        assert.ok((await row.locator(control).boundingBox()).height >= 44, control);
      }
      const box = await row.locator('input.cv-row-box').boundingBox();
      assert.equal(Math.round(box.width), 20);
      const approve = await approveButton(page).boundingBox();
      const deny = await page.locator('#cv-deny-selected').boundingBox();
      assert.equal(Math.round(approve.y), Math.round(deny.y));
    });
  });
});
