// Drive through the whole daemon: the real program, signed in to a loopback
// Google (google_fake_server: OAuth, Drive v3 and Docs v1 on one port, files
// from tests/fixtures/drive/road.json) through an unsigned local organisation
// bundle and a Drive token file whose access token has expired, driven by the
// official MCP client. Approvals are decided over HTTP with a session from
// `--print-sign-in-link`, as the approval page's script would post them.
//
// Three runs of the daemon: everything allowed; then with the file list
// blocked, file metadata redacted and a rule that allows every content read;
// then with a one-second hold window, so a download ends pending.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  EXPIRED_GOOGLE_TOKEN, FakeCompanion, GoogleFake, RunningDaemon, requiredProgram, signInToGoogle, temporaryInstall,
  textOf, valueOf,
} from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const FAKE_SERVER = requiredProgram('CORVANE_GOOGLE_FAKE_SERVER', 'google_fake_server');

const FIXTURES = fileURLToPath(new URL('../fixtures/drive/', import.meta.url));
const FIXTURE_PATH = path.join(FIXTURES, 'road.json');
const FIXTURE = JSON.parse(fs.readFileSync(FIXTURE_PATH, 'utf8'));
const LAUNCH_PLAN_MARKDOWN = fs.readFileSync(path.join(FIXTURES, 'launch_plan.md'), 'utf8');
const GENERIC_FAILURE = 'Tool call failed. See the Corvane log for details.';
const DOWNLOAD_CHUNK = 8_388_608;

const DRIVE_TOOLS = [
  'drive_list_files', 'drive_get_file_metadata', 'drive_list_folder', 'drive_create_blank_file',
  'drive_get_file_content', 'drive_write_file_content', 'drive_upload_file', 'drive_move_file', 'drive_add_comment',
  'drive_list_shared_drives', 'drive_write_doc_content', 'drive_docs_edit_content', 'drive_docs_format_content',
  'drive_download_file', 'drive_sheets_create', 'drive_sheets_get_metadata', 'drive_sheets_get_values',
  'drive_sheets_write_range', 'drive_sheets_add_sheet', 'drive_sheets_rename_sheet', 'drive_sheets_format_range',
  'drive_sheets_insert_dimensions', 'drive_sheets_delete_dimensions',
];

// The reading tools as the assistant must see them, word for word.
const READING_TOOLS = {
  drive_list_files: {
    description: 'Search Google Drive and return matching file metadata (id, name, mime_type, owners, sharing '
      + 'status). Auto-approved.',
    params: { query: 'string', max_results: 'integer' },
    defaults: { max_results: 20 },
  },
  drive_get_file_metadata: {
    description: 'Fetch metadata for a single Drive file by id (name, owners, times, sharing status). Auto-approved.',
    params: { file_id: 'string' },
  },
  drive_list_folder: {
    description: 'List the direct children of a Drive folder by id. Auto-approved.',
    params: { folder_id: 'string', max_results: 'integer' },
    defaults: { max_results: 50 },
  },
  drive_list_shared_drives: {
    description: 'List all Google Workspace Shared Drives the user can access (returns id and name for each). '
      + 'Auto-approved.',
    params: { max_results: 'integer' },
    defaults: { max_results: 50 },
  },
  drive_get_file_content: {
    description: "Fetch the content of a Drive file by id. A Google Doc comes back as Markdown (headings, **bold**, "
      + "*italic*, ~~strikethrough~~, `code`, [link](url), ==highlight==, a '---' horizontal-rule "
      + "divider, bullet/numbered lists including nesting (indented to the parent item's text), and GFM pipe tables (real grid, "
      + 'with column alignment) \u2014 the same syntax drive_write_doc_content accepts, so the result round-trips '
      + "straight back into it or drive_docs_edit_content. ==highlight== always renders the tool's own default color; "
      + "when a run's exact highlight or text color differs from that, the result also includes "
      + "'highlights'/'text_colors' \u2014 each a list of <text, hex> \u2014 since Markdown alone can't carry an "
      + 'exact color (text color has no Markdown syntax at all). Sheets/Slides and other files are unaffected. '
      + 'Requires user approval.',
    params: { file_id: 'string' },
  },
  drive_download_file: {
    description: 'Download a Drive file. Google Workspace documents are exported as text/CSV. On a local install: '
      + 'saved to destination_dir, and the saved file path is returned -- destination_dir is required, there is no '
      + 'default, so choose deliberately: pass ~/Downloads (or another path the user asked for) when this file is a '
      + "deliverable the user should find afterward, or your own working/scratch directory when you're only "
      + 'downloading it to read or process it yourself. On an organization-managed install: destination_dir is '
      + 'ignored (there is no local filesystem you and the human share) -- a small file\'s bytes come back directly '
      + "in this tool's result so you can read or hand it to the human yourself; a larger file comes back as a "
      + 'one-time link the human opens in their own signed-in browser tab instead. Requires user approval.',
    params: { file_id: 'string', destination_dir: 'string' },
    descriptions: {
      destination_dir: 'Where to save the file -- required, no default. Use ~/Downloads (or a path the user '
        + "specified) if the user should find this file afterward; use your own working/scratch directory if it's "
        + 'only for you to read or process.',
    },
  },
};

function settingsText({ holdSeconds = 120, restricted = false } = {}) {
  const lines = [
    'web:',
    '  port: 0',
    '  mcp: {enabled: true}',
    `  approvals: {hold_window_seconds: ${holdSeconds}, adaptive_hold: false}`,
    'step_up: {enabled: false}',
    'connectors:',
    '  drive: {enabled: true}',
  ];
  if (restricted) {
    lines.push(
      'drive_privacy:',
      '  default_policy: allow',
      '  categories: {file_list: block, file_metadata: redact}',
      'migrated_to_policy_v2: true',
      'auto_accept:',
      '  version: 2',
      '  rules:',
      '    - id: r-0123456789',
      '      predicate: always_allow',
      '      value: null',
      '      operations: [drive.read_file_contents]',
      '      conditions: []',
    );
  }
  return `${lines.join('\n')}\n`;
}

const install = temporaryInstall('corvane-drive-road-');
const { root, dataRoot, configPath } = install;
const TOKEN_FILE = path.join('credentials', 'drive_token.json');
const tokenPath = path.join(dataRoot, TOKEN_FILE);
const google = new GoogleFake(FAKE_SERVER, FIXTURE_PATH);
const companion = new FakeCompanion(path.join(dataRoot, 'companion.sock'));

function fixtureFile(id) { return FIXTURE.drive.files.find((f) => f.id === id); }

function auditEntries() {
  const dir = path.join(dataRoot, 'authority', 'logs', 'audit');
  return fs.readdirSync(dir).filter((f) => /^\d{4}-W\d{2}\.jsonl$/.test(f)).sort()
    .flatMap((f) => fs.readFileSync(path.join(dir, f), 'utf8').split('\n').filter((l) => l !== ''))
    .map((line) => JSON.parse(line));
}

function daemonLogText() { return fs.readFileSync(path.join(dataRoot, 'logs', 'corvane.log'), 'utf8'); }

// Every file under `dir`, relative to it; [] when it does not exist.
function filesUnder(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true }).filter((f) => fs.statSync(path.join(dir, f)).isFile()).sort();
}

let daemon;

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

async function restart(settings) {
  await daemon?.stop();
  fs.writeFileSync(configPath, settingsText(settings));
  daemon = new RunningDaemon(APP, install, { clientName: 'corvane-drive-road', reason: 'drive road test' });
  await daemon.start();
}

before(async () => {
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

describe('Drive through the whole daemon', () => {
  test('the client lists the twenty-three Drive tools; the reading ones read exactly as written', async () => {
    const { tools } = await daemon.client.listTools();
    const drive = tools.filter((t) => t.name.startsWith('drive_'));
    assert.deepEqual(drive.map((t) => t.name), DRIVE_TOOLS);
    for (const [name, expected] of Object.entries(READING_TOOLS)) {
      const tool = drive.find((t) => t.name === name);
      assert.equal(tool.description, expected.description, name);
      const { properties, required } = tool.inputSchema;
      assert.deepEqual(Object.keys(properties), [...Object.keys(expected.params), 'reason'], name);
      for (const [param, type] of Object.entries(expected.params)) {
        assert.equal(properties[param].type, type, `${name}.${param}`);
        const fallback = expected.defaults?.[param];
        assert.equal(properties[param].default, fallback, `${name}.${param}`);
        assert.equal(required.includes(param), fallback === undefined, `${name}.${param}`);
      }
      for (const [param, text] of Object.entries(expected.descriptions ?? {})) {
        assert.equal(properties[param].description, text, `${name}.${param}`);
      }
      assert.equal(properties.reason.description, 'One sentence: why are you calling this tool right now?');
    }
    assert.ok(READING_TOOLS.drive_list_files && drive[0].inputSchema.properties.query.description.startsWith(
      'Drive API \'q\' search query syntax, not a plain-text search string, e.g. "name contains \'Foo\'" or '
      + '"fullText contains \'Foo\'". '));
  });

  test('drive_list_files runs at once and is audited with the number of results', async () => {
    const files = valueOf(await daemon.call('drive_list_files', { query: "name contains 'report'", max_results: 50 }));
    assert.equal(files.length, 12);
    assert.deepEqual(Object.keys(files[0]).sort(), ['created_time', 'drive_id', 'id', 'mime_type', 'modified_time',
      'name', 'owners', 'parent_ids', 'shared', 'size', 'thumbnail_link', 'web_view_link']);
    assert.deepEqual(files[0].owners, ['bo@example.com']);
    assert.deepEqual(await daemon.pendingIds(), []);
    const entries = auditEntries().filter((e) => e.tool === 'drive_list_files');
    assert.equal(entries.length, 1, JSON.stringify(entries));
    assert.equal(entries[0].decision, 'auto_accepted');
    assert.equal(entries[0].summary, 'List files: query="name contains \'report\'"');
    assert.equal(entries[0].sender, '12 result(s)');
  });

  test('drive_get_file_content on a Doc waits for review, then returns its Markdown with the colour notes',
    async () => {
      const { id, card, state } = await daemon.held('drive_get_file_content', { file_id: 'doc-launch' });
      assert.ok(card.includes('Launch plan'), 'the card does not name the file');
      assert.ok(card.includes('urgent'), 'the card does not show the content');
      await sleep(300);
      assert.equal(state.settled, false, 'the read came back before anyone decided');

      await daemon.decide(id, 'accept');
      const read = valueOf(await state.result);
      assert.deepEqual(read, {
        file_id: 'doc-launch',
        content: LAUNCH_PLAN_MARKDOWN,
        highlights: [{ text: 'urgent', hex: '#ffcc00' }],
        text_colors: [{ text: 'red', hex: '#ff0000' }],
      });
      const entry = auditEntries().filter((e) => e.tool === 'drive_get_file_content').at(-1);
      assert.equal(entry.decision, 'approved');
      assert.equal(entry.summary, 'Read "Launch plan"');
      assert.equal(entry.sender, 'ann@example.com');
    });

  test('a 40,000-byte PDF is shown on the card and only a sentence about it is released', async () => {
    const { id, card, state } = await daemon.held('drive_get_file_content', { file_id: 'pdf-summary' });
    assert.match(card, /data:application\/pdf;base64,JVBERi0xLjQK/, 'the card does not show the PDF');
    await daemon.decide(id, 'accept');
    assert.deepEqual(valueOf(await state.result), {
      file_id: 'pdf-summary',
      content: '[binary content \u2014 40000 bytes; use drive_download_file to save it]',
    });
  });

  test('drive_download_file with a blank destination_dir fails before any card with the generic text', async () => {
    const before = (await google.log()).length;
    const result = await daemon.call('drive_download_file', { file_id: 'photo', destination_dir: '   ' });
    assert.equal(result.isError, true, JSON.stringify(result));
    assert.equal(textOf(result), GENERIC_FAILURE);
    assert.deepEqual(await daemon.pendingIds(), []);
    assert.deepEqual(auditEntries().filter((e) => e.tool === 'drive_download_file'), []);
    // Only the metadata was looked up.
    const asked = (await google.log()).slice(before).filter((r) => r.path !== '/token');
    assert.deepEqual(asked.map((r) => `${r.method} ${r.path} ${r.query.alt ?? ''}`), ['GET /drive/v3/files/photo ']);
    const deadline = Date.now() + 60_000;
    while (!daemonLogText().includes('download_file requires a non-empty destination_dir') && Date.now() < deadline) {
      await sleep(50);
    }
    assert.ok(daemonLogText().includes('Drive fetch failed: download_file requires a non-empty destination_dir'));
  });

  test('an approved download lands in the chosen folder, under the last part of its name only', async () => {
    const folder = path.join(root, 'saved', 'photos');
    const saved = path.join(folder, 'team photo.png');
    const { id, card, state } = await daemon.held('drive_download_file', { file_id: 'photo', destination_dir: folder });
    assert.ok(card.includes(saved), 'the card does not show where the file goes');
    assert.match(card, /data:image\/png;base64,/, 'the card shows no thumbnail');
    assert.deepEqual(filesUnder(path.join(root, 'saved')), [], 'something was written before the approval');

    await daemon.decide(id, 'accept');
    const content = fixtureFile('photo').content;
    assert.deepEqual(valueOf(await state.result),
      { path: saved, name: 'team photo.png', size_bytes: Buffer.byteLength(content), truncated: false });
    assert.equal(fs.readFileSync(saved, 'utf8'), content);
    assert.deepEqual(filesUnder(path.join(root, 'saved')), [path.join('photos', 'team photo.png')]);
    const entry = auditEntries().filter((e) => e.tool === 'drive_download_file').at(-1);
    assert.equal(entry.decision, 'approved');
    assert.equal(entry.delivery, 'local_disk');
  });

  test('a download into the data directory is refused before any card', async () => {
    const destination = '~/.corvane/credentials';
    const result = await daemon.call('drive_download_file', { file_id: 'photo', destination_dir: destination });
    assert.equal(result.isError, true, JSON.stringify(result));
    assert.equal(textOf(result), `destination_dir '${destination}' is inside Corvane's data directory, which holds `
      + "its settings, credentials and audit log; files are never saved there. Choose a different destination_dir.");
    assert.deepEqual(await daemon.pendingIds(), []);
    assert.deepEqual(filesUnder(path.join(dataRoot, 'credentials')), ['drive_token.json']);
  });

  test('the expired access token was refreshed once and the Drive token file rewritten owner-only', async () => {
    const grants = (await google.log()).filter((r) => r.method === 'POST' && r.path === '/token');
    assert.deepEqual(grants.map((r) => r.grant_type), ['refresh_token']);
    assert.equal(fs.statSync(tokenPath).mode & 0o777, 0o600);
    assert.notEqual(JSON.parse(fs.readFileSync(tokenPath, 'utf8')).token, EXPIRED_GOOGLE_TOKEN);
  });

  test('with the file list blocked, a search returns [] while its audit entry still counts the results', async () => {
    await restart({ restricted: true });
    const files = valueOf(await daemon.call('drive_list_files', { query: "name contains 'report'" }));
    assert.deepEqual(files, []);
    const entry = auditEntries().filter((e) => e.tool === 'drive_list_files').at(-1);
    assert.equal(entry.sender, '12 result(s)');
    assert.equal(entry.decision, 'auto_accepted');
  });

  test('with file metadata redacted, drive_get_file_metadata returns only the id', async () => {
    assert.deepEqual(valueOf(await daemon.call('drive_get_file_metadata', { file_id: 'doc-launch' })),
      { id: 'doc-launch' });
    const entry = auditEntries().filter((e) => e.tool === 'drive_get_file_metadata').at(-1);
    assert.equal(entry.summary, 'Get metadata: Launch plan');
    assert.equal(entry.sender, 'ann@example.com');
  });

  test('a rule lets a clean read through, but an IBAN past the first 2,000 characters still asks', async () => {
    const clean = valueOf(await daemon.call('drive_get_file_content', { file_id: 'notes-clean' }));
    assert.equal(clean.content, fixtureFile('notes-clean').content);
    assert.equal(auditEntries().filter((e) => e.tool === 'drive_get_file_content').at(-1).decision, 'auto_accepted');

    const { id, card, state } = await daemon.held('drive_get_file_content', { file_id: 'doc-refunds' });
    assert.ok(!card.includes('DE89370400440532013000'), 'the card was meant to show only the first 2,000 characters');
    await daemon.decide(id, 'accept');
    // Allowing it is not enough: the personal data asks once more.
    const confirmation = await awaitConfirmation(id);
    assert.equal(state.settled, false, 'the read came back before the personal data was confirmed');
    await daemon.decide(confirmation, 'confirm');
    const read = valueOf(await state.result);
    const at = read.content.indexOf('DE89370400440532013000');
    assert.ok(at > 2_000, `the IBAN is at ${at}`);
    const entry = auditEntries().filter((e) => e.tool === 'drive_get_file_content').at(-1);
    assert.equal(entry.decision, 'approved');
    assert.equal(entry.pii_detected, true);
  });

  test('a pending download writes no file, stages nothing and reads the content once, in bounded pieces', async () => {
    await restart({ holdSeconds: 1 });
    const folder = path.join(root, 'pending');
    const before = (await google.log()).length;
    const result = valueOf(await daemon.call('drive_download_file', { file_id: 'archive-big', destination_dir: folder }));
    assert.equal(result.status, 'approval_pending', JSON.stringify(result));
    assert.deepEqual(filesUnder(folder), []);
    assert.deepEqual(filesUnder(dataRoot).filter((f) => f.split(path.sep).includes('downloads')), []);

    const media = (await google.log()).slice(before)
      .filter((r) => r.path === '/drive/v3/files/archive-big' && r.query.alt === 'media');
    assert.ok(media.length > 0, 'no read for the card was made');
    // The card is built from the whole content, read in ranges of at most a
    // chunk each, so memory stays bounded whatever the file's size.
    const size = fixtureFile('archive-big').size;
    let first = 0;
    for (const request of media) {
      const range = /^bytes=(\d+)-(\d+)$/.exec(request.range);
      assert.ok(range, `a media request without a bounded range: ${JSON.stringify(request)}`);
      assert.equal(Number(range[1]), first, 'the pieces are not read in order');
      assert.ok(Number(range[2]) - Number(range[1]) + 1 <= DOWNLOAD_CHUNK, request.range);
      first = Number(range[2]) + 1;
    }
    assert.ok(first >= size, `read up to ${first} of ${size} bytes`);
    const entry = auditEntries().filter((e) => e.tool === 'drive_download_file').at(-1);
    assert.equal(entry.decision, 'approval_pending');
  });
});
