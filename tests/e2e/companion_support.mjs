// What the companion's whole-program tests share: a fake desktop (a dialog
// program and a browser opener that the companion finds on PATH, which
// record what they were asked and answer as the test says), the companion
// run once or serving, and the daemon's audit of the sign-in codes it minted.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { redeemSignIn, runProgram, START_TIMEOUT_MS } from './daemon_support.mjs';

const WAIT_MS = 60_000;

// Shell scripts, not Node ones: the companion gives a browser opener 1.5 s
// before it counts it as started, which a loaded machine must not miss.
// Each records its arguments (a message's text arrives on standard input and
// is recorded after them) and its environment.
const DIALOG_SCRIPT = (dir) => `#!/bin/sh
record="${dir}/dialog-$(date +%s%N)-$$"
for argument in "$@"; do printf '%s\\0' "$argument" >> "$record.tmp"; done
if [ "$1" = --text-info ]; then cat >> "$record.tmp"; printf '\\0' >> "$record.tmp"; fi
env -0 > "$record.env"
mv "$record.tmp" "$record"
[ "$1" = --text-info ] && exit 0
[ "$(cat '${dir}/answer')" = allow ]
`;
// Handed a page that forwards to the URL; records the page's path and the
// URL it forwards to, read at once since the page goes later.
const OPENER_SCRIPT = (dir) => `#!/bin/sh
printf '%s\\n' "$1" >> '${dir}/launched'
env -0 > "${dir}/opener-$(date +%s%N)-$$.env"
url=$(sed -n 's/.*content="0;url=\\([^"]*\\)".*/\\1/p' "$1" | sed 's/&amp;/\\&/g' | head -n 1)
printf '%s\\n' "$url" >> '${dir}/opened'
# The browser reads the page once its launcher has returned, as a running
# browser handed the page does.
launcher=$$
(while kill -0 "$launcher" 2>/dev/null; do sleep 0.05; done; cat "$1") </dev/null >/dev/null 2>&1 &
`;

export class FakeDesktop {
  constructor(root) {
    this.dir = path.join(root, 'desktop');
    fs.mkdirSync(this.dir, { recursive: true });
    fs.writeFileSync(path.join(this.dir, 'zenity'), DIALOG_SCRIPT(this.dir), { mode: 0o755 });
    fs.writeFileSync(path.join(this.dir, 'xdg-open'), OPENER_SCRIPT(this.dir), { mode: 0o755 });
    this.answer('allow');
  }

  // How the person answers every question from now on: 'allow' or 'deny'.
  answer(choice) { fs.writeFileSync(path.join(this.dir, 'answer'), choice); }

  // The argument vectors of every dialog shown so far, oldest first.
  dialogs() {
    return fs.readdirSync(this.dir).filter((f) => /^dialog-\d+-\d+$/.test(f)).sort()
      .map((f) => fs.readFileSync(path.join(this.dir, f), 'utf8').split('\0').slice(0, -1));
  }

  // What every program of the desktop was started with: its arguments and
  // its environment, oldest first.
  startedWith() {
    const read = (f) => fs.readFileSync(path.join(this.dir, f), 'utf8').split('\0').filter((e) => e !== '');
    const files = fs.readdirSync(this.dir);
    const launched = path.join(this.dir, 'launched');
    return {
      args: [...this.dialogs(), ...(fs.existsSync(launched)
        ? fs.readFileSync(launched, 'utf8').split('\n').filter((l) => l !== '').map((l) => [l]) : [])],
      environments: files.filter((f) => f.endsWith('.env')).sort().map(read),
    };
  }

  // The path of every page handed to the browser so far, oldest first.
  pages() {
    const file = path.join(this.dir, 'launched');
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter((l) => l !== '') : [];
  }

  // Every URL handed to the browser so far, oldest first.
  opened() {
    const file = path.join(this.dir, 'opened');
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter((l) => l !== '') : [];
  }

  // Waits until the browser has been handed `count` URLs; returns the last.
  async waitForOpened(count) {
    const deadline = Date.now() + WAIT_MS;
    while (this.opened().length < count) {
      if (Date.now() > deadline) throw new Error(`the browser was handed ${this.opened().length} URLs, not ${count}`);
      await sleep(50);
    }
    return this.opened()[count - 1];
  }

  // The environment a companion runs in: the fakes first on PATH.
  env(install) { return { ...install.env, PATH: `${this.dir}:${install.env.PATH}` }; }
}

// Runs the companion once: { code, stdout, stderr }.
export function runCompanion(program, args, install, desktop) {
  return runProgram(program, args, { ...install, env: desktop.env(install) });
}

// A `--serve` companion, started and listening on its socket.
export class ServingCompanion {
  constructor(program, install, desktop) {
    this.program = program;
    this.install = install;
    this.desktop = desktop;
    this.socket = path.join(install.dataRoot, 'companion.sock');
  }

  async start() {
    this.child = spawn(this.program, ['--serve'],
      { cwd: this.install.root, env: this.desktop.env(this.install), stdio: ['ignore', 'ignore', 'pipe'] });
    this.stderr = '';
    this.child.stderr.on('data', (c) => { this.stderr += c; });
    this.closed = new Promise((resolve) => this.child.on('close', (code, signal) => resolve({ code, signal })));
    const deadline = Date.now() + START_TIMEOUT_MS;
    while (!(await this.answers())) {
      if (this.child.exitCode !== null) throw new Error(`the companion exited:\n${this.stderr}`);
      if (Date.now() > deadline) throw new Error(`the companion did not listen in time:\n${this.stderr}`);
      await sleep(50);
    }
  }

  // Whether its channel answers a request that asks nobody.
  answers() {
    return new Promise((resolve) => {
      const socket = net.connect(this.socket);
      let reply = '';
      socket.on('data', (c) => { reply += c; });
      socket.on('end', () => resolve(reply.startsWith('ERROR no sign-in was requested')));
      socket.on('error', () => resolve(false));
      socket.on('connect', () => socket.write('CONFIRM MINT probe\n'));
    });
  }

  // An interrupt, as from a terminal: the companion ends with status 0.
  async stop() {
    if (!this.child || this.child.exitCode !== null) return this.closed;
    this.child.kill('SIGINT');
    return this.closed;
  }
}

// The summaries of the daemon's sign_in_code_minted audit entries, oldest
// first.
export function mintSummaries(install) {
  const dir = path.join(install.dataRoot, 'authority', 'logs', 'audit');
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).filter((f) => /^\d{4}-W\d{2}\.jsonl$/.test(f)).sort()
    .flatMap((f) => fs.readFileSync(path.join(dir, f), 'utf8').split('\n').filter((l) => l !== ''))
    .map((line) => JSON.parse(line))
    .filter((entry) => entry.decision === 'sign_in_code_minted')
    .map((entry) => entry.summary);
}

export const CAN_APPROVE = 'Issued a sign-in code that can approve (confirmed by the companion app)';
// An unconfirmed code, as the developer installs of these tests audit it:
// they are not privilege-separated, so its session approves too.
export const UNCONFIRMED = 'Issued a sign-in code not confirmed at the companion (this install is not '
  + 'privilege-separated, so it can view and approve what is pending)';

// The session a sign-in link opens, as a browser would follow it: its
// cookie value (`session`) and the headers its pages send (`headers`).
export async function sessionOf(link) {
  return redeemSignIn(link);
}
