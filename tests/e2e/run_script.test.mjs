// `make run` and scripts/run-daemon, with a stand-in program that reports
// what it was given: ARGS reach corvane-app unchanged, and the banner names
// no address the script could not know (the port is the settings file's).
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const SOURCE_ROOT = fileURLToPath(new URL('../..', import.meta.url));
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-run-script-'));
const home = path.join(root, 'home');
fs.mkdirSync(home);
// Prints its arguments one per line and the developer acknowledgement.
const stub = path.join(root, 'corvane-app');
fs.writeFileSync(stub, '#!/bin/sh\nprintf "%s\\n" "$@"\necho "unseparated=$CORVANE_DEV_ALLOW_UNSEPARATED"\n',
  { mode: 0o755 });

after(() => fs.rmSync(root, { recursive: true, force: true }));

function run(program, args, cwd = root, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args,
      { cwd, env: { PATH: process.env.PATH, HOME: home, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => { stdout += c; });
    child.stderr.on('data', (c) => { stderr += c; });
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, stdout, stderr }));
  });
}

test('run-daemon hands every argument over unchanged and claims no address', async () => {
  const cases = [
    { name: 'a plain start', args: [], roadMap: true },
    { name: 'a sign-in', args: ['--gmail-oauth'], roadMap: false },
    { name: 'a value with a blank', args: ['--config', 'my settings.yaml'], roadMap: false },
  ];
  for (const c of cases) {
    const outcome = await run(path.join(SOURCE_ROOT, 'scripts', 'run-daemon'), [stub, ...c.args]);
    assert.equal(outcome.code, 0, `${c.name}: ${outcome.stderr}`);
    assert.deepEqual(outcome.stdout.split('\n').filter((l) => l !== ''), [...c.args, 'unseparated=1'], c.name);
    assert.match(outcome.stderr, /^Corvane developer build: not privilege-separated/, c.name);
    assert.ok(outcome.stderr.includes(path.join(home, '.corvane')), `${c.name}: no data root in the banner`);
    assert.doesNotMatch(outcome.stderr, /localhost|127\.0\.0\.1|:\d{2,5}\b/, c.name);
    assert.equal(outcome.stderr.includes('--print-sign-in-link'), c.roadMap, c.name);
  }
});

// Without HOME, or with a relative one, the data root would be nowhere or
// under the working folder: the script says so and starts nothing.
test('run-daemon refuses a HOME that is missing or not a full path', async () => {
  const cases = [
    { name: 'HOME unset', env: { HOME: undefined }, says: 'scripts/run-daemon: HOME is not set.' },
    { name: 'HOME empty', env: { HOME: '' }, says: 'scripts/run-daemon: HOME is not set.' },
    { name: 'HOME relative', env: { HOME: 'home' }, says: "scripts/run-daemon: HOME is 'home', which is not a full path" },
  ];
  for (const c of cases) {
    const outcome = await run(path.join(SOURCE_ROOT, 'scripts', 'run-daemon'), [stub], root, c.env);
    assert.equal(outcome.code, 2, `${c.name}: ${outcome.stderr}`);
    assert.ok(outcome.stderr.startsWith(c.says), `${c.name}: ${outcome.stderr}`);
    assert.ok(outcome.stderr.includes('full path'), `${c.name}: ${outcome.stderr}`);
    assert.ok(!outcome.stderr.includes('unbound variable'), `${c.name}: ${outcome.stderr}`);
    assert.equal(outcome.stdout, '', `${c.name}: the program ran`);
  }
  // The home it suggests is the account database's (root's is /root), never
  // one guessed from the user's name.
  const unset = await run(path.join(SOURCE_ROOT, 'scripts', 'run-daemon'), [stub], root, { HOME: undefined });
  assert.ok(unset.stderr.includes(`(for example HOME=${os.userInfo().homedir})`), unset.stderr);
});

// A build takes minutes: without HOME, make run says so before any of it.
test('make run without HOME stops before installing or building anything', async () => {
  const bin = path.join(root, 'home-check-bin');
  const calls = path.join(root, 'home-check-calls');
  fs.mkdirSync(bin, { recursive: true });
  for (const tool of ['cmake', 'apt-get', 'npm']) {
    fs.writeFileSync(path.join(bin, tool), `#!/bin/sh\necho "${tool} $*" >> '${calls}'\n`, { mode: 0o755 });
  }
  const outcome = await run('make', ['run'], SOURCE_ROOT, { HOME: undefined, PATH: `${bin}:${process.env.PATH}` });
  assert.notEqual(outcome.code, 0, outcome.stdout);
  assert.ok(outcome.stderr.includes('scripts/run-daemon: HOME is not set.'), outcome.stderr);
  assert.ok(!fs.existsSync(calls), `ran before the check: ${fs.existsSync(calls) && fs.readFileSync(calls, 'utf8')}`);
});

test('make run passes ARGS to the script', async () => {
  const outcome = await run('make', ['-n', 'run', 'ARGS=--gmail-oauth --config x.yaml'], SOURCE_ROOT);
  assert.equal(outcome.code, 0, outcome.stderr);
  assert.match(outcome.stdout, /^scripts\/run-daemon build\/run\/bin\/corvane-app --gmail-oauth --config x\.yaml$/m);
});

test('make test bounds the fuzz build by JOBS as it does the rest', async () => {
  const plan = await run('make', ['-n', 'test', 'JOBS=2'], SOURCE_ROOT);
  assert.equal(plan.code, 0, plan.stderr);
  assert.match(plan.stdout, /^cmake --build build\/debug -j 2$/m);
  assert.match(plan.stdout, /^JOBS=2 tests\/fuzz\/run 20$/m);

  // The fuzz script itself, with a stand-in cmake that records its calls
  // (and so builds no target to run).
  const bin = path.join(root, 'bin');
  const calls = path.join(root, 'cmake-calls');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'cmake'), `#!/bin/sh\necho "$*" >> '${calls}'\n`, { mode: 0o755 });
  await run(path.join(SOURCE_ROOT, 'tests', 'fuzz', 'run'), ['1'], root,
    { PATH: `${bin}:${process.env.PATH}`, JOBS: '2' });
  const builds = fs.readFileSync(calls, 'utf8').split('\n').filter((l) => l.startsWith('--build '));
  assert.deepEqual(builds, [`--build ${path.join(SOURCE_ROOT, 'build', 'fuzz')} -j 2`]);
});
