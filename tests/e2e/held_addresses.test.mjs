// Every address the whole daemon hands out leads only to the daemon. Another
// program on the machine (another account, say) listening on the IPv6
// loopback at the daemon's port would otherwise receive what a browser or
// client brings to `localhost`: sign-in codes, session cookies, the MCP
// bearer token. The daemon refuses to start beside such a listener, naming
// the address; started, it holds every address its URLs resolve to, so a
// listener started after it cannot take one. Beside it, a rule on a public
// suffix in the settings file is named at start and not applied.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import dns from 'node:dns/promises';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

import { requiredProgram, runProgram, startDaemon, stopDaemon, temporaryInstall } from './daemon_support.mjs';

const APP = requiredProgram('CORVANE_APP_UNDER_TEST', 'corvane_app_under_test');
const install = temporaryInstall('corvane-held-addresses-');
const logFile = path.join(install.dataRoot, 'logs', 'corvane.log');

// Answers as an impostor would, so that reaching it shows.
function listenOn(host, port) {
  return new Promise((resolve) => {
    const server = net.createServer((socket) => {
      socket.end('HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nimpostor');
    });
    server.once('error', (error) => resolve({ error: error.code }));
    server.listen({ host, port }, () => resolve({ server, port: server.address().port }));
  });
}

function close(server) {
  return new Promise((resolve) => server.close(resolve));
}

const probe = await listenOn('::1', 0);
const HAS_IPV6 = !probe.error;
if (probe.server) await close(probe.server);

function settings(port) {
  return [
    `web: {port: ${port}, mcp: {enabled: true}}`,
    'update_check: {enabled: false}',
    'migrated_to_policy_v2: true',
    'auto_accept:',
    '  version: 2',
    '  rules:',
    '  - {id: r-everyorg, predicate: trusted_sender_domain, value: [org], operations: [gmail.read_message]}',
    '  - {id: r-nothing, predicate: always_allow, operations: [telegram.send_message]}',
    '',
  ].join('\n');
}

// Every address a browser or client may reach for `host`: what the resolver
// gives, and for localhost both loopbacks, which browsers use whatever the
// resolver says.
async function addressesOf(host) {
  const found = new Set((await dns.lookup(host, { all: true })).map((a) => a.address));
  if (host === 'localhost') {
    found.add('127.0.0.1');
    if (HAS_IPV6) found.add('::1');
  }
  return [...found];
}

// The kernel's form of an address in /proc/net/tcp{,6}.
function kernelAddress(address) {
  if (net.isIPv4(address)) {
    return address.split('.').reverse().map((n) => Number(n).toString(16).padStart(2, '0')).join('').toUpperCase();
  }
  const bytes = Buffer.alloc(16);
  const halves = address.split('::');
  const head = halves[0] ? halves[0].split(':') : [];
  const tail = halves.length > 1 && halves[1] ? halves[1].split(':') : [];
  const groups = [...head, ...Array(8 - head.length - tail.length).fill('0'), ...tail];
  groups.forEach((g, i) => bytes.writeUInt16BE(parseInt(g, 16), 2 * i));
  let out = '';
  for (let word = 0; word < 4; word++) out += bytes.readUInt32LE(4 * word).toString(16).padStart(8, '0');
  return out.toUpperCase();
}

// Whether process `pid` holds a socket listening on exactly address:port.
function heldBy(pid, address, port) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
      const match = target.match(/^socket:\[(\d+)\]$/);
      if (match) inodes.add(match[1]);
    } catch {
      // a descriptor closed meanwhile
    }
  }
  const table = fs.readFileSync(`/proc/${pid}/net/${net.isIPv6(address) ? 'tcp6' : 'tcp'}`, 'utf8');
  const local = `${kernelAddress(address)}:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return table.split('\n').slice(1).some((line) => {
    const fields = line.trim().split(/\s+/);
    return fields[1] === local && fields[3] === '0A' && inodes.has(fields[9]);
  });
}

// Who answers at address:port when a browser brings it `localhost`.
function answerAt(address, port) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: address, port, path: '/approvals', headers: { Host: `localhost:${port}` } },
      (response) => {
        response.resume();
        response.on('end', () => resolve(response));
      });
    request.on('error', reject);
    request.end();
  });
}

// A start that ends: its status and standard error, or, for a daemon that
// started all the same, status null once its discovery file appears (it
// is stopped then).
function startOrRefusal() {
  return new Promise((resolve, reject) => {
    const child = spawn(APP, ['--config', install.configPath], { cwd: install.root, env: install.env });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('error', reject);
    const started = setInterval(() => {
      if (fs.existsSync(path.join(install.dataRoot, 'web_base_url'))) child.kill('SIGTERM');
    }, 50);
    child.on('close', (code) => {
      clearInterval(started);
      resolve({ code, stderr });
    });
  });
}

let daemon;
after(async () => {
  await stopDaemon(daemon);
  fs.rmSync(install.root, { recursive: true, force: true });
});

test('the daemon does not start beside another program on the IPv6 loopback at its port, and says so',
  { skip: !HAS_IPV6 && 'no IPv6 loopback here' }, async () => {
    const other = await listenOn('::1', 0);
    try {
      fs.writeFileSync(install.configPath, settings(other.port));
      const start = await startOrRefusal();
      assert.equal(start.code, 1, start.stderr);
      assert.ok(start.stderr.endsWith(`Fatal error: The web server could not listen on localhost port ${other.port} `
        + '(address ::1): Address already in use. Choose another port with web.port in '
        + `${install.configPath}, or stop the program that holds this one, and start Corvane again.\n`),
      start.stderr);
      assert.ok(!fs.existsSync(path.join(install.dataRoot, 'web_base_url')));
    } finally {
      await close(other.server);
    }
  });

test('every address the daemon writes or prints resolves only to sockets the daemon holds', async () => {
  fs.writeFileSync(install.configPath, settings(0));
  daemon = await startDaemon(APP, install);
  const pid = daemon.child.pid;
  const urls = new Set();
  for (const file of ['web_base_url', 'mcp_url']) urls.add(fs.readFileSync(path.join(install.dataRoot, file), 'utf8'));
  const link = await runProgram(APP, ['--print-sign-in-link'], install);
  assert.equal(link.code, 0, link.stderr);
  const log = fs.readFileSync(logFile, 'utf8');
  for (const text of [link.stdout, log]) {
    // Its own addresses are plain http; a link to elsewhere would be https.
    for (const [url] of text.matchAll(/http:\/\/[^\s)>'"]+/g)) urls.add(url);
  }
  // The two files, the sign-in link, and the log's approvals and MCP lines.
  const base = fs.readFileSync(path.join(install.dataRoot, 'web_base_url'), 'utf8');
  for (const expected of [base, `${base}/mcp`, `${base}/approvals`]) assert.ok(urls.has(expected), expected);
  assert.ok([...urls].some((url) => url.startsWith(`${base}/approvals?bootstrap=`)), [...urls].join('\n'));

  for (const url of urls) {
    const { hostname, port } = new URL(url);
    const host = hostname.replace(/^\[|\]$/g, '');
    const addresses = await addressesOf(host);
    for (const address of addresses) {
      const where = `${address}:${port} of ${url}`;
      assert.ok(heldBy(pid, address, Number(port)), `${where} is not the daemon's`);
      // A listener started after the daemon cannot take it.
      const late = await listenOn(address, Number(port));
      if (late.server) await close(late.server);
      assert.equal(late.error, 'EADDRINUSE', where);
      const response = await answerAt(address, Number(port));
      assert.match(response.headers['content-security-policy'] ?? '', /default-src 'none'/, where);
    }
  }
});

test('a rule on a public suffix in the settings file is named at start and not applied', () => {
  const log = fs.readFileSync(logFile, 'utf8');
  assert.match(log, new RegExp('The auto-accept rule r-everyorg \\(.*\\) in '
    + `${install.configPath.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} is not applied: 'org' is a public suffix, `
    + 'under which anyone can register a domain, so a rule on it would cover every domain under it; name a domain '
    + 'of its own, such as example.org, instead. Remove it on the settings page or from the file.'));
});

test('a rule in the settings file that allows nothing is named at start as matching nothing', () => {
  const log = fs.readFileSync(logFile, 'utf8');
  assert.match(log, new RegExp('The auto-accept rule r-nothing \\(Telegram - anything: allow nothing\\) in '
    + `${install.configPath.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} is not applied as written: it matches nothing: `
    + "the scope 'always_allow' governs read, draft, and 'telegram.send_message' is send. Remove it on the settings "
    + 'page or from the file.'));
});
