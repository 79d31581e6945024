// What the whole-daemon tests share: the built programs the environment
// names, the MCP client library, a temporary HOME for the program (a
// developer install keeps its data under $HOME/.corvane), a companion that
// allows everything, and the daemon's start, MCP connection and sign-in.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const START_TIMEOUT_MS = 30_000;
const DISCOVERY_FILES = ['mcp_url', 'web_base_url', 'mcp_token'];

// The program `variable` names, as an absolute path; throws when it is not built.
export function requiredProgram(variable, name) {
  const program = process.env[variable] && path.resolve(process.env[variable]);
  if (!program || !fs.existsSync(program)) throw new Error(`${variable} must name the built ${name} program.`);
  return program;
}

// The official MCP TypeScript SDK client: Client, StreamableHTTPClientTransport
// and StreamableHTTPError.
export async function loadMcpSdk() {
  try {
    const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
    const { StreamableHTTPClientTransport, StreamableHTTPError } =
      await import('@modelcontextprotocol/sdk/client/streamableHttp.js');
    return { Client, StreamableHTTPClientTransport, StreamableHTTPError };
  } catch (error) {
    throw new Error(`@modelcontextprotocol/sdk could not be loaded (run scripts/install-deps): ${error.message}`);
  }
}

// A fresh temporary root holding HOME and the settings file's place; `env`
// is all the program gets to see of the environment.
export function temporaryInstall(prefix) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const home = path.join(root, 'home');
  return {
    root,
    home,
    dataRoot: path.join(home, '.corvane'),
    configPath: path.join(root, 'settings.yaml'),
    env: { PATH: process.env.PATH, HOME: home },
  };
}

// Runs the program to its end: { code, stdout, stderr }.
export function runProgram(program, args, install) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { cwd: install.root, env: install.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => { stdout += c; });
    child.stderr.on('data', (c) => { stderr += c; });
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, stdout, stderr }));
  });
}

// Starts the daemon on the install's settings file and waits for its
// discovery files: { child, output, closed }, `output` its stdout and
// stderr so far.
export async function startDaemon(program, install) {
  const child = spawn(program, ['--config', install.configPath],
    { cwd: install.root, env: install.env, stdio: ['ignore', 'pipe', 'pipe'] });
  const daemon = { child, output: '' };
  child.stdout.on('data', (c) => { daemon.output += c; });
  child.stderr.on('data', (c) => { daemon.output += c; });
  daemon.closed = new Promise((resolve) => child.on('close', resolve));
  const deadline = Date.now() + START_TIMEOUT_MS;
  const ready = () => DISCOVERY_FILES.every((f) => fs.existsSync(path.join(install.dataRoot, f)));
  while (!ready()) {
    if (child.exitCode !== null) throw new Error(`the daemon exited during start-up:\n${daemon.output}`);
    if (Date.now() > deadline) throw new Error(`the daemon wrote no discovery files in time:\n${daemon.output}`);
    await sleep(20);
  }
  return daemon;
}

export async function stopDaemon(daemon) {
  if (!daemon || daemon.child.exitCode !== null) return;
  daemon.child.kill('SIGTERM');
  await daemon.closed;
}

// An MCP client connected the way an assistant connects: the URL and the
// bearer token from the discovery files.
export async function connectMcpClient(install, name) {
  const { Client, StreamableHTTPClientTransport } = await loadMcpSdk();
  const client = new Client({ name, version: '1.0.0' });
  const mcpUrl = fs.readFileSync(path.join(install.dataRoot, 'mcp_url'), 'utf8');
  const token = fs.readFileSync(path.join(install.dataRoot, 'mcp_token'), 'utf8');
  await client.connect(new StreamableHTTPClientTransport(new URL(mcpUrl), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  }));
  return client;
}

// A sign-in link from `--print-sign-in-link`: one line, the approval list
// with a single-use code.
export async function signInLink(program, install) {
  const outcome = await runProgram(program, ['--print-sign-in-link'], install);
  assert.equal(outcome.code, 0, outcome.stderr);
  const lines = outcome.stdout.split('\n').filter((l) => l !== '');
  assert.equal(lines.length, 1, `stdout: ${outcome.stdout}`);
  assert.match(lines[0], /^http:\/\/localhost:\d+\/approvals\?bootstrap=[A-Za-z0-9_-]{43}$/);
  return lines[0];
}

// Answers the daemon's companion requests the way a person who allows
// everything would, and records them.
export class FakeCompanion {
  constructor(socketPath) {
    this.socketPath = socketPath;
    this.requests = [];
  }

  start() {
    fs.rmSync(this.socketPath, { force: true });
    this.server = net.createServer((socket) => {
      let received = '';
      socket.on('data', (chunk) => {
        received += chunk;
        if (!received.includes('\n')) return;
        this.requests.push(received.trim());
        socket.end('OK\n');
      });
      socket.on('error', () => {});
    });
    return new Promise((resolve) => this.server.listen(this.socketPath, resolve));
  }

  stop() { return new Promise((resolve) => (this.server ? this.server.close(resolve) : resolve())); }
}
