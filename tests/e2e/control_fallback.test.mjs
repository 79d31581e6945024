// A home so deep that the control socket moves to the shared temporary
// folder, where another account already made the daemon's directory: the
// daemon refuses that directory, starts anyway on a private one of its own,
// and the companion finds it there.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { FakeDesktop, runCompanion } from './companion_support.mjs';
import { requiredProgram, startDaemon, stopDaemon, temporaryInstall } from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const COMPANION = requiredProgram('CORVANE_COMPANION_UNDER_TEST', 'corvane_companion_under_test');
const OTHER_UID = 4242;

const shallow = temporaryInstall('corvane-fallback-');
const home = path.join(shallow.root, 'h'.repeat(120));
const tmp = path.join(shallow.root, 't');
const install = {
  ...shallow,
  home,
  dataRoot: path.join(home, '.corvane'),
  env: { ...shallow.env, HOME: home, TMPDIR: tmp },
};
const desktop = new FakeDesktop(install.root);
let daemon;

after(async () => {
  await stopDaemon(daemon);
  fs.rmSync(install.root, { recursive: true, force: true });
});

test('a control socket directory another account took stops neither the daemon nor the companion',
  { skip: process.getuid() !== 0 && 'giving a directory to another account needs root' }, async () => {
    fs.mkdirSync(home, { recursive: true });
    const taken = path.join(tmp, `corvane-${process.getuid()}`);
    fs.mkdirSync(taken, { recursive: true, mode: 0o700 });
    fs.chownSync(taken, OTHER_UID, OTHER_UID);
    // The settings page on: open-settings opens a page that is served.
    fs.writeFileSync(install.configPath, 'web:\n  port: 0\n  mcp: {enabled: true}\n  settings: {enabled: true}\n');

    daemon = await startDaemon(APP, install);
    assert.match(daemon.output, /belongs to uid 4242/);
    assert.match(daemon.output, /A private directory of this process's own is used instead\./);
    const place = /Control socket at (\S+) \(its place is recorded in/.exec(daemon.output);
    assert.ok(place, daemon.output);
    assert.notEqual(path.dirname(place[1]), taken);
    assert.deepEqual(fs.readdirSync(taken), [], 'nothing was made in the taken directory');

    const outcome = await runCompanion(COMPANION, ['--action', 'open-settings'], install, desktop);
    assert.equal(outcome.code, 0, outcome.stderr);
    const link = new URL(await desktop.waitForOpened(1));
    assert.equal(link.pathname, '/settings');
    assert.equal(daemon.child.exitCode, null);
  });
