// The Drive writes through the whole daemon: the real program signed in to
// google_fake_server (OAuth, Drive v3 and the Docs document model, files
// from tests/fixtures/drive/writes.json), driven by the official MCP client,
// approvals decided over HTTP with a session from `--print-sign-in-link`.
//
// Rules in force: uploads into folder-uploads are allowed, every content
// read is allowed, and a Doc written to is allowed when this session created
// it. Personal data still stops a rule: in an uploaded file's own content,
// and in a read of a Doc someone else changed since the daemon wrote it; so
// does an upload too large to scan. What is uploaded is what its card read.
// A last run with a one-second hold window shows that a write left pending
// touches nothing at Drive.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  FakeCompanion, GoogleFake, RunningDaemon, requiredProgram, signInToGoogle, temporaryInstall, textOf, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');

const FIXTURE_PATH = fileURLToPath(new URL('../fixtures/drive/writes.json', import.meta.url));
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));
const GENERIC_FAILURE = 'Tool call failed. See the Corvane log for details.';
const IBAN = 'DE89370400440532013000';
const DOC_TYPE = 'application/vnd.google-apps.document';
// The smallest PNG: one transparent pixel.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5E'
  + 'rkJggg==', 'base64');

function settingsText({ holdSeconds = 120 } = {}) {
  return `${[
    'web:',
    '  port: 0',
    '  mcp: {enabled: true}',
    `  approvals: {hold_window_seconds: ${holdSeconds}, adaptive_hold: false}`,
    'step_up: {enabled: false}',
    'connectors:',
    '  drive: {enabled: true}',
    'migrated_to_policy_v2: true',
    'auto_accept:',
    '  version: 2',
    '  rules:',
    '    - id: r-0000000001',
    '      predicate: parent_folder_allowlist',
    '      value: [folder-uploads]',
    '      operations: [drive.upload_file]',
    '      conditions: []',
    '    - id: r-0000000002',
    '      predicate: always_allow',
    '      value: null',
    '      operations: [drive.read_file_contents]',
    '      conditions: []',
    '    - id: r-0000000003',
    '      predicate: created_this_session',
    '      value: null',
    '      operations: [drive.write_doc]',
    '      conditions: []',
  ].join('\n')}\n`;
}

// A ZIP of stored members, enough for a .docx the daemon's extractor reads.
function storedZip(members) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, data] of members) {
    const nameBytes = Buffer.from(name);
    const crc = zlib.crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(members.length, 8);
  end.writeUInt16LE(members.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

// A Word document saying `text`, padded with a stored image member to
// `size` bytes.
function docx(text, size) {
  const types = '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/'
    + 'content-types"><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" '
    + 'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>';
  const body = '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/'
    + `wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>${text}</w:t></w:r></w:p></w:body></w:document>`;
  const members = [['[Content_Types].xml', Buffer.from(types)], ['word/document.xml', Buffer.from(body)]];
  const bare = storedZip([...members, ['word/media/pad.bin', Buffer.alloc(0)]]).length;
  return storedZip([...members, ['word/media/pad.bin', Buffer.alloc(size - bare, 0x61)]]);
}

const install = temporaryInstall('corvane-drive-writes-');
const { root, home, dataRoot, configPath } = install;
const google = new GoogleFake(FAKE_SERVER, FIXTURE_PATH);
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'));
const files = path.join(root, 'files');
let daemon;

function auditEntries() {
  const dir = path.join(dataRoot, 'authority', 'logs', 'audit');
  return fs.readdirSync(dir).filter((f) => /^\d{4}-W\d{2}\.jsonl$/.test(f)).sort()
    .flatMap((f) => fs.readFileSync(path.join(dir, f), 'utf8').split('\n').filter((l) => l !== ''))
    .map((line) => JSON.parse(line));
}

function lastEntry(tool) { return auditEntries().filter((e) => e.tool === tool).at(-1); }

async function restart(settings) {
  await daemon?.stop();
  fs.writeFileSync(configPath, settingsText(settings));
  daemon = new RunningDaemon(APP, install, { clientName: 'corvane-drive-writes', reason: 'drive writes test' });
  await daemon.start();
}

// A collaborator's change to a document, made in the fake.
async function collaboratorTypes(id, text) {
  const response = await fetch(`${google.baseUrl}/__docs_edit`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ id, requests: [{ insertText: { location: { index: 1 }, text } }] }),
  });
  assert.equal(response.status, 200, await response.text());
}

// The personal-data confirmation that follows an allowed card.
async function awaitConfirmation(cardId) {
  const deadline = Date.now() + 60_000;
  for (;;) {
    const ids = (await daemon.pendingIds()).filter((id) => id !== cardId);
    if (ids.length === 1) {
      const page = await (await daemon.web(`/approvals/${ids[0]}`)).text();
      if (page.includes('Possible PII Detected')) return ids[0];
    }
    if (Date.now() > deadline) throw new Error('no personal-data confirmation appeared in time');
    await sleep(50);
  }
}

async function refusedBeforeAnyCard(tool, args, text) {
  const before = (await google.log()).length;
  const result = await daemon.call(tool, args);
  assert.equal(result.isError, true, JSON.stringify(result));
  assert.equal(textOf(result), text);
  assert.deepEqual(await daemon.pendingIds(), []);
  assert.deepEqual((await google.log()).slice(before).filter((r) => r.method !== 'GET'), []);
}

before(async () => {
  fs.mkdirSync(files, { recursive: true });
  await signInToGoogle(install, google, FIXTURE, ['drive']);
  await companion.start();
  await restart({});
});

after(async () => {
  await daemon?.stop();
  await companion.stop();
  await google.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

describe('Drive writes through the whole daemon', () => {
  test('an upload naming both a local path and inline bytes is refused before any card', async () => {
    fs.writeFileSync(path.join(files, 'both.txt'), 'x');
    await refusedBeforeAnyCard('drive_upload_file',
      { local_path: path.join(files, 'both.txt'), content_base64: 'eA==', parent_folder_id: 'folder-uploads' },
      'drive_upload_file: provide exactly one of local_path or content_base64');
  });

  test('a local path inside the data directory is refused before any card', async () => {
    const given = '~/.corvane/credentials/drive_token.json';
    await refusedBeforeAnyCard('drive_upload_file', { local_path: given, parent_folder_id: 'folder-uploads' },
      `local_path: '${given}' is inside Corvane's data directory, which holds its settings, credentials and audit `
      + 'log; files there are never uploaded. Choose a different file.');
  });

  test('an IBAN in a 2 MB report.docx needs a person despite the rule; at 6 MB, unscanned, so does the file', async () => {
    const small = path.join(files, 'report.docx');
    fs.writeFileSync(small, docx(`Refund to ${IBAN} by Friday`, 2_000_000));
    const { id, card, state } = await daemon.held('drive_upload_file',
      { local_path: small, parent_folder_id: 'folder-uploads' });
    assert.ok(card.includes('report.docx') && card.includes('2,000,000 bytes'), 'the card does not show the file');
    assert.ok(card.includes('Scanned whole: all the text of a Word document'), 'the card does not say what the scan read');
    await daemon.decide(id, 'accept');
    const confirmation = await awaitConfirmation(id);
    assert.equal(state.settled, false, 'the upload went ahead before the personal data was confirmed');
    await daemon.decide(confirmation, 'confirm');
    const uploaded = valueOf(await state.result);
    assert.equal(uploaded.name, 'report.docx');
    assert.equal(uploaded.size_bytes, 2_000_000);
    const entry = lastEntry('drive_upload_file');
    assert.equal(entry.decision, 'approved');
    assert.equal(entry.pii_detected, true);

    // Too large to scan: the rule never passes it unseen, and the card says
    // it was not scanned.
    const large = path.join(files, 'large', 'report.docx');
    fs.mkdirSync(path.dirname(large));
    fs.writeFileSync(large, docx(`Refund to ${IBAN} by Friday`, 6_000_000));
    const held = await daemon.held('drive_upload_file', { local_path: large, parent_folder_id: 'folder-uploads' });
    assert.ok(held.card.includes('Not scanned: the content is over 5,000,000 bytes, more than a scan reads'), 'the card does not say so');
    await daemon.decide(held.id, 'accept');
    const big = valueOf(await held.state.result);
    assert.equal(big.size_bytes, 6_000_000);
    assert.equal(lastEntry('drive_upload_file').decision, 'approved');
    assert.equal(lastEntry('drive_upload_file').pii_detected, false);
  });

  test('a file overwritten while its card waits is uploaded as the card read it', async () => {
    const report = path.join(files, 'figures.txt');
    const shown = 'Quarterly figures: 42 units sold\n';
    fs.writeFileSync(report, shown);
    const { id, card, state } = await daemon.held('drive_upload_file', { local_path: report });
    assert.ok(card.includes('Quarterly figures'), 'the card does not show the file');
    fs.writeFileSync(report, `Customer SSN 123-45-6789 and ${IBAN}\n`);
    await daemon.decide(id, 'accept');
    const uploaded = valueOf(await state.result);
    assert.equal(uploaded.size_bytes, Buffer.byteLength(shown));
    const entry = lastEntry('drive_upload_file');
    assert.equal(entry.decision, 'approved');
    assert.equal(entry.pii_detected, false);
    const read = valueOf(await daemon.call('drive_get_file_content', { file_id: uploaded.id }));
    assert.equal(read.content, shown);
  });

  test('a PNG is shown on the card and not scanned', async () => {
    fs.writeFileSync(path.join(files, 'pixel.png'), PNG);
    const { id, card, state } = await daemon.held('drive_upload_file', { local_path: path.join(files, 'pixel.png') });
    assert.match(card, /data:image\/png;base64,iVBORw0KGgo/, 'the card shows no image');
    assert.ok(card.includes('My Drive (root)'));
    await daemon.decide(id, 'accept');
    const uploaded = valueOf(await state.result);
    assert.equal(uploaded.mime_type, 'image/png');
    assert.equal(lastEntry('drive_upload_file').pii_detected, false);
  });

  test('inline bytes without a name, or not base64, are refused before any card', async () => {
    const hello = Buffer.from('hello').toString('base64');
    await refusedBeforeAnyCard('drive_upload_file', { content_base64: hello },
      'drive_upload_file: content_base64 needs a name, the file\'s name in Drive.');
    await refusedBeforeAnyCard('drive_upload_file', { content_base64: 'not base64!', name: 'b.txt' },
      'drive_upload_file: content_base64 is not standard base64 (A-Z, a-z, 0-9, "+", "/", padded with "="); '
      + 'nothing was uploaded.');
  });

  test('a blank Doc created at once is then written at once under the created-this-session rule', async () => {
    const created = valueOf(await daemon.call('drive_create_blank_file', { name: 'Fresh notes', mime_type: DOC_TYPE }));
    assert.equal(created.mime_type, DOC_TYPE);
    assert.equal(lastEntry('drive_create_blank_file').summary, `Create: Fresh notes (${DOC_TYPE})`);
    const written = valueOf(await daemon.call('drive_write_doc_content',
      { file_id: created.id, markdown: '# Fresh\n\n| a | b |\n| --- | --- |\n| 1 | 2 |' }));
    assert.deepEqual(written, { file_id: created.id });
    assert.equal(lastEntry('drive_write_doc_content').decision, 'auto_accepted');
    assert.deepEqual(await daemon.pendingIds(), []);
    const read = valueOf(await daemon.call('drive_get_file_content', { file_id: created.id }));
    assert.equal(read.content, '# Fresh\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n\n');
  });

  test('a Doc the daemon wrote reads back without the personal-data stop until a collaborator edits it',
    async () => {
      const { id, state } = await daemon.held('drive_write_doc_content',
        { file_id: 'doc-refunds', markdown: `Refund to ${IBAN}` });
      await daemon.decide(id, 'accept');
      assert.deepEqual(valueOf(await state.result), { file_id: 'doc-refunds' });

      const read = valueOf(await daemon.call('drive_get_file_content', { file_id: 'doc-refunds' }));
      assert.equal(read.content, `Refund to ${IBAN}\n`);
      const entry = lastEntry('drive_get_file_content');
      assert.equal(entry.decision, 'auto_accepted');
      assert.equal(entry.pii_detected, true);

      await collaboratorTypes('doc-refunds', 'Checked. ');
      // A write of the principal's own in between, so the read is not served
      // from the dispatcher's short reuse of the identical call.
      valueOf(await daemon.call('drive_create_blank_file', { name: 'Spacer', mime_type: 'text/plain' }));
      const held = await daemon.held('drive_get_file_content', { file_id: 'doc-refunds' });
      assert.ok(held.card.includes('Checked.'), 'the card does not show the collaborator\'s text');
      await daemon.decide(held.id, 'deny');
      const denied = await held.state.result;
      assert.equal(denied.isError, true);
    });

  test('every write past the hold window returns pending and touches nothing at Drive', async () => {
    await restart({ holdSeconds: 1 });
    // Someone else's text in the Doc first: had a pending write recorded an
    // own write, the read below would skip the personal-data stop.
    await collaboratorTypes('doc-pending', `Pay ${IBAN}\n`);
    const before = (await google.log()).length;
    const writes = [
      ['drive_write_file_content', { file_id: 'notes-pending', content: 'new' }],
      ['drive_write_doc_content', { file_id: 'doc-pending', markdown: 'Paid' }],
      ['drive_docs_edit_content', { file_id: 'doc-pending', find_text: 'Pay', replace_markdown: 'Paid' }],
      ['drive_docs_format_content', { file_id: 'doc-pending', find_text: 'Pay', bold: 'true' }],
      ['drive_move_file', { file_id: 'notes-pending', destination_folder_id: 'folder-uploads' }],
      ['drive_add_comment', { file_id: 'notes-pending', comment: 'hi' }],
      ['drive_upload_file', { content_base64: 'aGk=', name: 'hi.txt' }],
    ];
    for (const [tool, args] of writes) {
      const result = valueOf(await daemon.call(tool, args));
      assert.equal(result.status, 'approval_pending', `${tool}: ${JSON.stringify(result)}`);
      assert.equal(lastEntry(tool).decision, 'approval_pending', tool);
    }
    const changes = (await google.log()).slice(before).filter((r) => r.method !== 'GET' && r.path !== '/token');
    assert.deepEqual(changes, []);

    for (const id of await daemon.pendingIds()) await daemon.decide(id, 'deny');
    const held = await daemon.held('drive_get_file_content', { file_id: 'doc-pending' });
    assert.ok(held.card.includes(IBAN), 'the read was not held for its personal data');
    await daemon.decide(held.id, 'deny');
    await held.state.result;
  });
});
