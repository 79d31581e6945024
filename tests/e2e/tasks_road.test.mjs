// Tasks through the whole daemon: the real program, signed in with
// `--tasks-oauth` to a loopback Google (google_fake_server: OAuth and Tasks
// v1 on one port) through an unsigned local organisation bundle, driven by
// the official MCP client, with task notes blocked by the privacy filter.
// Approvals are decided over HTTP with a session from `--print-sign-in-link`.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  FakeCompanion, GoogleFake, RunningDaemon, requiredProgram, runProgram, temporaryInstall, textOf, valueOf, cardRows,
  writeGoogleBundle,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');

const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/tasks/road.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));
const BLOCKED = '[BLOCKED BY PRIVACY FILTER]';
const GENERIC = 'Tool call failed. See the Corvane log for details.';
const ARROW = '\u2192';

function settingsText({ holdSeconds }) {
  return `${[
    'web:',
    '  port: 0',
    '  mcp: {enabled: true}',
    `  approvals: {hold_window_seconds: ${holdSeconds}, adaptive_hold: false}`,
    'step_up: {enabled: false}',
    'connectors:',
    '  gmail: {enabled: false}',
    '  tasks: {enabled: true}',
    'tasks_privacy:',
    '  default_policy: allow',
    '  categories: {notes: block}',
  ].join('\n')}\n`;
}

const install = temporaryInstall('corvane-tasks-road-');
const { root, home, dataRoot, configPath } = install;
const google = new GoogleFake(FAKE_SERVER, FIXTURE_PATH);
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'), {
  browse: async (url) => (await fetch(url)).status,
});

function auditEntries() {
  const dir = path.join(dataRoot, 'authority', 'logs', 'audit');
  return fs.readdirSync(dir).filter((f) => /^\d{4}-W\d{2}\.jsonl$/.test(f)).sort()
    .flatMap((f) => fs.readFileSync(path.join(dir, f), 'utf8').split('\n').filter((l) => l !== ''))
    .map((line) => JSON.parse(line));
}



// The fake's tasks of one list, by id.
async function tasksOf(listId) {
  const response = await fetch(`${google.baseUrl}/__tasks`);
  assert.equal(response.status, 200);
  const list = (await response.json()).lists.find((l) => l.id === listId);
  return Object.fromEntries(list.tasks.map((t) => [t.id, t]));
}

let daemon;

async function startDaemon(holdSeconds) {
  await daemon?.stop();
  fs.writeFileSync(configPath, settingsText({ holdSeconds }));
  daemon = new RunningDaemon(APP, install, { clientName: 'corvane-tasks-road', reason: 'tasks road test' });
  await daemon.start();
}

async function allowed(tool, args) {
  const { id, card, state } = await daemon.held(tool, args);
  await daemon.decide(id, 'accept');
  return { card, rows: cardRows(card), result: await state.result };
}

before(async () => {
  await google.start();
  writeGoogleBundle(install, google, FIXTURE);
  fs.writeFileSync(configPath, settingsText({ holdSeconds: 120 }));
  await companion.start();
});

after(async () => {
  await daemon?.stop();
  await companion.stop();
  await google.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

describe('Tasks through the whole daemon', () => {
  test('--tasks-oauth signs in; the check counts one list of five', async () => {
    const signIn = await runProgram(APP, ['--config', configPath, '--tasks-oauth'], install);
    assert.equal(signIn.code, 0, signIn.stderr);
    assert.equal(signIn.stdout, 'Tasks OAuth complete. Authorized as: tasks-api (found 1 task list(s))\n');
    const consent = new URL(companion.requests[0].slice('OPEN '.length));
    assert.equal(consent.searchParams.get('scope'), 'https://www.googleapis.com/auth/tasks');
    assert.equal(fs.statSync(path.join(dataRoot, 'credentials', 'tasks_token.json')).mode & 0o777, 0o600);
    await startDaemon(120);
  });

  test('tasks_list_tasks without a list fails with the generic text and no audit entry', async () => {
    const before = auditEntries().length;
    const result = await daemon.call('tasks_list_tasks', {});
    assert.equal(result.isError, true);
    assert.equal(textOf(result), GENERIC);
    assert.equal(auditEntries().length, before);
  });

  test('reads carry the block marker in notes while titles, due dates and statuses pass', async () => {
    const listed = valueOf(await daemon.call('tasks_list_tasks', { task_list_id: 'list-home', show_completed: true }));
    assert.deepEqual(listed.map((t) => [t.id, t.title, t.notes, t.status, t.due]), [
      ['task-milk', 'Buy milk', BLOCKED, 'needsAction', ''],
      ['task-rent', 'Pay rent', BLOCKED, 'completed', '2026-07-01T00:00:00.000Z'],
      ['task-plants', 'Water plants', '', 'needsAction', ''],
    ]);
    const one = valueOf(await daemon.call('tasks_get_task', { task_list_id: 'list-home', task_id: 'task-milk' }));
    assert.equal(one.notes, BLOCKED);
    const lists = valueOf(await daemon.call('tasks_list_task_lists', {}));
    assert.equal(lists.length, 5);
    assert.deepEqual(await daemon.pendingIds(), []);
    const entry = auditEntries().filter((e) => e.tool === 'tasks_list_tasks').at(-1);
    assert.equal(entry.summary, 'List tasks in list-home');
    assert.equal(entry.decision, 'auto_accepted');
  });

  test('an update with only a due date shows the due row and the details; its result is filtered', async () => {
    const { card, rows, result } = await allowed('tasks_update_task',
      { task_list_id: 'list-home', task_id: 'task-milk', due: '2026-07-20T00:00:00.000Z' });
    assert.deepEqual(rows.slice(0, 3), [
      ['Task list', 'Home'], ['Task', 'Buy milk'], ['Due', `(none) ${ARROW} 2026-07-20T00:00:00.000Z`],
    ]);
    assert.ok(card.includes('Due will be updated; notes unchanged.'), 'the card lacks the details');
    const value = valueOf(result);
    assert.equal(value.notes, BLOCKED);
    assert.equal(value.due, '2026-07-20T00:00:00.000Z');
    const stored = (await tasksOf('list-home'))['task-milk'];
    assert.equal(stored.due, '2026-07-20T00:00:00.000Z');
    assert.equal(stored.notes, 'Two litres, semi-skimmed.');
  });

  test('moving a completed task makes a completed copy with a new id and removes the source', async () => {
    const { rows, result } = await allowed('tasks_move_task',
      { source_list_id: 'list-home', task_id: 'task-rent', destination_list_id: 'list-work' });
    assert.deepEqual(rows.slice(0, 2), [['Task', 'Pay rent'], ['List', `Home ${ARROW} Work`]]);
    const copy = valueOf(result);
    assert.notEqual(copy.id, 'task-rent');
    assert.equal(copy.task_list_id, 'list-work');
    assert.equal(copy.status, 'completed');
    assert.equal(copy.completed, '2026-06-30T10:00:00.000Z');
    assert.equal(copy.notes, BLOCKED);
    assert.equal(copy.due, '2026-07-01T00:00:00.000Z');
    assert.equal((await tasksOf('list-home'))['task-rent'], undefined);
    assert.equal((await tasksOf('list-work'))[copy.id].notes, 'Standing order failed.');
  });

  test('a failing delete step leaves the task in both lists and fails the call', async () => {
    await google.failNext({ method: 'DELETE', path_prefix: '/tasks/v1/lists/list-home/tasks/task-plants', status: 500,
      body: { error: { code: 500, message: 'Backend Error' } } });
    const { result } = await allowed('tasks_move_task',
      { source_list_id: 'list-home', task_id: 'task-plants', destination_list_id: 'list-errands' });
    assert.equal(result.isError, true);
    assert.equal(textOf(result), GENERIC);
    assert.ok((await tasksOf('list-home'))['task-plants']);
    assert.deepEqual(Object.values(await tasksOf('list-errands')).map((t) => t.title), ['Water plants']);
  });

  test('complete and create results carry the marker too; an unreadable list shows its id', async () => {
    const completed = await allowed('tasks_complete_task', { task_list_id: 'list-home', task_id: 'task-milk' });
    assert.equal(valueOf(completed.result).status, 'completed');
    assert.equal(valueOf(completed.result).notes, BLOCKED);
    const reopened = await allowed('tasks_uncomplete_task', { task_list_id: 'list-home', task_id: 'task-milk' });
    assert.equal(valueOf(reopened.result).status, 'needsAction');
    assert.equal(valueOf(reopened.result).notes, BLOCKED);

    const { id, card, state } = await daemon.held('tasks_create_task',
      { task_list_id: 'list-gone', title: 'Orphan', notes: 'Somewhere.' });
    assert.deepEqual(cardRows(card)[0], ['Task list', 'list-gone']);
    await daemon.decide(id, 'accept');
    const failed = await state.result;
    assert.equal(failed.isError, true);

    const created = await allowed('tasks_create_task', { task_list_id: 'list-books', title: 'Read', notes: 'Chapter 1' });
    assert.deepEqual(created.rows.slice(0, 2), [['Task list', 'Books'], ['Title', 'Read']]);
    assert.equal(valueOf(created.result).notes, BLOCKED);
  });

  test('a write past the hold window returns pending and leaves the task unchanged', async () => {
    await startDaemon(1);
    const before = await tasksOf('list-home');
    const writes = async () => (await google.log()).filter((r) => r.method !== 'GET').length;
    const writesBefore = await writes();
    const pending = valueOf(await daemon.call('tasks_update_task',
      { task_list_id: 'list-home', task_id: 'task-milk', title: 'Buy oat milk' }));
    assert.equal(pending.status, 'approval_pending');
    assert.deepEqual(await tasksOf('list-home'), before);
    assert.equal(await writes(), writesBefore, 'the task was written');
  });
});
