// The daemon's own data directory on a mount that stops answering, through
// the whole daemon: HOME (and ~/.corvane in it) lives on stalling_fs, a
// FUSE file system that passes every call through until told to stop
// answering, and then holds every call for good, as a network share that
// went away does. Once it stalls, the pages, the tool list, a new MCP
// session and the status answer, every tool call answers within its time
// (the file calls it makes on the data directory give up at the stall
// limit), and SIGTERM ends the process. Skipped, saying why, where
// stalling_fs was not built or the system allows no FUSE mount.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  GoogleFake, answered, endsOnSigterm, loadMcpSdk, releaseStalledHome, requiredProgram, stalledHomeInstall,
  startGoogleDaemon, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');
const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/drive/writes.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));
// What answers without waiting on the data directory answers well within
// the file stall limit (30 seconds), even on a loaded 2-core machine: a
// loop held by a file call for that limit fails this. The settings page
// waits 15 seconds at most for its settings before it says it cannot read
// them.
const PAGE_MS = 25_000;
// A tool call answers within the 60 seconds it may spend, and the few its
// answer takes once that time passed.
const CALL_MS = 90_000;
const STOP_WITHIN_MS = 20_000;
// Only so that a daemon that never gets there fails the test instead of hanging it.
const GIVE_UP_MS = 150_000;


const stalledHome = await stalledHomeInstall('corvane-stalled-home-');
const { install, mount } = stalledHome;
let google;
let daemon;
let mcpUrl;
let mcpToken;

before(async () => {
  if (mount.skip) return;
  google = new GoogleFake(FAKE_SERVER, FIXTURE_PATH);
  daemon = await startGoogleDaemon(APP, install, { google, fixture: FIXTURE }, {
    connectors: ['drive'],
    web: ['settings: {enabled: true}'],
    clientName: 'corvane-stalled-home',
    reason: 'stalled home test',
  });
  // Read while the mount still answers: the test itself must not block on it.
  mcpUrl = fs.readFileSync(path.join(install.dataRoot, 'mcp_url'), 'utf8');
  mcpToken = fs.readFileSync(path.join(install.dataRoot, 'mcp_token'), 'utf8');
  // One call through every layer before the mount stops answering.
  assert.ok(Array.isArray(valueOf(await daemon.call('drive_list_shared_drives', { max_results: 2 }))));
  await mount.stall();
});

after(() => releaseStalledHome(stalledHome, daemon, () => google?.stop()));

test('with the data directory stalled, the pages, the tool list, a new session, the status and a tool call answer',
  { skip: mount.skip, timeout: 4 * GIVE_UP_MS }, async () => {
    const { Client, StreamableHTTPClientTransport } = await loadMcpSdk();
    const approvals = answered('/approvals', daemon.web('/approvals'), PAGE_MS).then(async ({ value, error }) => {
      assert.ok(!error, `/approvals: ${error}`);
      assert.equal(value.status, 200);
    });
    // The settings live in the data directory: said unreadable, not waited on.
    const settings = answered('/settings', daemon.web('/settings'), PAGE_MS).then(async ({ value, error }) => {
      assert.ok(!error, `/settings: ${error}`);
      const html = await value.text();
      assert.ok(value.status === 503 && html.includes('could not read its settings'),
        `/settings answered ${value.status}: ${html.slice(0, 300)}`);
    });
    const listed = answered('tools/list', daemon.client.listTools(), PAGE_MS).then(({ value, error }) => {
      assert.ok(!error, `tools/list: ${error}`);
      assert.ok(value.tools.some((tool) => tool.name === 'drive_list_shared_drives'));
    });
    const fresh = new Client({ name: 'corvane-stalled-home-2', version: '1.0.0' });
    const opened = answered('a new MCP session', fresh.connect(new StreamableHTTPClientTransport(new URL(mcpUrl), {
      requestInit: { headers: { Authorization: `Bearer ${mcpToken}` } },
    })), PAGE_MS).then(({ error }) => assert.ok(!error, `initialize: ${error}`));
    const status = answered('corvane_status', daemon.call('corvane_status', {}), CALL_MS)
      .then(({ value, error }) => assert.ok(value, `corvane_status: ${error}`));
    // A tool call records its audit entry in the data directory: it answers,
    // a failure to record said in the log.
    const listing = answered('drive_list_shared_drives', daemon.call('drive_list_shared_drives', { max_results: 2 }),
      CALL_MS).then(({ value, error }) => assert.ok(value, `drive_list_shared_drives: ${error}`));
    await Promise.all([approvals, settings, listed, opened, status, listing]);
    assert.ok(mount.held() > 0, 'nothing reached the stalled mount');
    // The status's own audit entry was not written: said, and at once now
    // that the audit log's write is known to be held.
    const again = await answered('corvane_status again', daemon.call('corvane_status', {}), PAGE_MS);
    assert.ok(again.value, `corvane_status: ${again.error}`);
    assert.match(JSON.parse(again.value.content[0].text).message, /The audit log has not been written since/);
    await fresh.close().catch(() => {});
  });

test('SIGTERM ends the daemon while its data directory does not answer', { skip: mount.skip }, async () => {
  await endsOnSigterm(daemon, STOP_WITHIN_MS, GIVE_UP_MS);
});
