// The page servers the browser tests drive: a program run in a temporary
// HOME and system root of its own that prints one JSON line first (its
// origin, and where it signs one in a session cookie value or a sign-in
// link) and stops when its stdin ends.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

// The program `variable` names; throws when it is not built.
export function requiredServer(variable, name) {
  const program = process.env[variable];
  if (!program || !fs.existsSync(program)) throw new Error(`${variable} must name the built ${name} program.`);
  return program;
}

export class TestServer {
  // `name` for messages; `extraEnv` added to the server's environment.
  constructor(program, name, extraEnv = {}) {
    this.program = program;
    this.name = name;
    this.extraEnv = extraEnv;
    this.stderr = '';
  }

  // Starts the server under a fresh temporary root named from `prefix` and
  // reads its first line: sets `origin` and `session`.
  async start(prefix) {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    const env = {
      PATH: process.env.PATH,
      HOME: path.join(this.root, 'home'),
      CORVANE_SYSTEM_ROOT: path.join(this.root, 'system'),
      ...this.extraEnv,
    };
    fs.mkdirSync(env.HOME, { mode: 0o700 });
    fs.mkdirSync(env.CORVANE_SYSTEM_ROOT, { mode: 0o700 });
    this.child = spawn(this.program, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    const exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    const lines = readline.createInterface({ input: this.child.stdout })[Symbol.asyncIterator]();
    const first = await Promise.race([
      lines.next(),
      exited.then((how) => { throw new Error(`${this.name} exited early: ${JSON.stringify(how)} ${this.stderr}`); }),
    ]);
    this.info = JSON.parse(first.value);
    ({ origin: this.origin, session: this.session } = this.info);
    assert.match(this.origin, /^http:\/\/localhost:\d+$/);
    this.lines = lines;
  }

  // Sends one command line and returns the JSON line that answers it.
  async command(line) {
    this.child.stdin.write(`${line}\n`);
    const answer = await this.lines.next();
    if (answer.done) throw new Error(`${this.name} ended before answering ${line}: ${this.stderr}`);
    return JSON.parse(answer.value);
  }

  // Ends stdin, waits for the exit, and removes the temporary root.
  async stop() {
    const child = this.child;
    child?.stdin.end();
    if (child && child.exitCode === null) await new Promise((resolve) => child.on('exit', resolve));
    if (this.root) fs.rmSync(this.root, { recursive: true, force: true });
  }
}
