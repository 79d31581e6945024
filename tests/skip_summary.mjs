// Lists, after a ctest run, every test and test case that skipped and the
// reason it gave, read from ctest's log of that run, so that a run which left
// out the tests needing root, FUSE, a namespace or a second account is never
// taken for a full one.
//   node tests/skip_summary.mjs BUILD_DIR
import fs from 'node:fs';
import path from 'node:path';

const buildDir = process.argv[2];
if (!buildDir) {
  console.error('usage: node tests/skip_summary.mjs BUILD_DIR');
  process.exit(2);
}
const logPath = path.join(buildDir, 'Testing', 'Temporary', 'LastTest.log');
let log;
try {
  log = fs.readFileSync(logPath, 'utf8');
} catch (error) {
  console.log(`Skipped tests: unknown, since ${logPath} could not be read (${error.code ?? error.message}).`);
  process.exit(0);
}

// Each test's record in the log starts with "N/M Testing: NAME".
const skips = [];
const records = log.split(/^\d+\/\d+ Testing: /m).slice(1);
for (const record of records) {
  const name = record.slice(0, record.indexOf('\n')).trim();
  // GoogleTest: "file:line: Skipped", the reason, then "[  SKIPPED ] Suite.Test".
  for (const match of record.matchAll(/^.*: Skipped\n([\s\S]*?)^\[  SKIPPED \] (\S+)/gm)) {
    const reason = match[1].trim().split('\n').join(' ') || 'no reason given';
    skips.push({ test: match[2], reason });
  }
  // Node's test runner (TAP): "ok N - case # SKIP reason", nested cases indented.
  for (const match of record.matchAll(/^[ \t]*ok \d+ - (.*?) # SKIP[ \t]*(.*)$/gm)) {
    skips.push({ test: `${name} > ${match[1]}`, reason: match[2].trim() || 'no reason given' });
  }
}

if (skips.length === 0) {
  console.log('Skipped tests: none; every test and test case ran.');
} else {
  console.log(`Skipped tests: ${skips.length} did not run, so this was not a full run:`);
  for (const { test, reason } of skips) console.log(`  ${test}: ${reason}`);
}
