// The summary after a test run names every skipped GoogleTest test and Node
// test case with its reason, and says so when there is none.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const SCRIPT = fileURLToPath(new URL('./skip_summary.mjs', import.meta.url));

function summaryOf(log) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'skip-summary-'));
  try {
    fs.mkdirSync(path.join(dir, 'Testing', 'Temporary'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'Testing', 'Temporary', 'LastTest.log'), log);
    return execFileSync(process.execPath, [SCRIPT, dir], { encoding: 'utf8' });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const RECORD = (n, name, output) => `${n}/3 Testing: ${name}\n${n}/3 Test: ${name}\nOutput:\n${output}\n<end of output>\n`;

test('skipped tests and cases are listed with their reasons', () => {
  const log = [
    RECORD(1, 'Mounts.StallHolds', '[ RUN      ] Mounts.StallHolds\n/src/a_test.cpp:12: Skipped\nthis system allows no FUSE mount here\n\n[  SKIPPED ] Mounts.StallHolds (0 ms)'),
    RECORD(2, 'Text.Plain', '[ RUN      ] Text.Plain\n[       OK ] Text.Plain (0 ms)'),
    RECORD(3, 'e2e_accounts', 'ok 1 - own account # SKIP not root: no second account can be made\n    ok 2 - nested # SKIP\nok 3 - runs'),
  ].join('');
  assert.equal(summaryOf(log), [
    'Skipped tests: 3 did not run, so this was not a full run:',
    '  Mounts.StallHolds: this system allows no FUSE mount here',
    '  e2e_accounts > own account: not root: no second account can be made',
    '  e2e_accounts > nested: no reason given',
    '',
  ].join('\n'));
});

test('a run with no skip says every test ran', () => {
  assert.equal(summaryOf(RECORD(1, 'Text.Plain', '[       OK ] Text.Plain (0 ms)')),
    'Skipped tests: none; every test and test case ran.\n');
});
