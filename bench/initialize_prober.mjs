// The MCP client of state_stream_load.mjs, on a worker thread of its own:
// the main thread is busy with thousands of stream connections, and a probe
// answered on time must not be counted late because that thread was slow to
// read it. Every PROBE_MS it POSTs initialize over a fresh connection and
// reports { started, ms, connected, sent, headersAt } (started: milliseconds
// on the process's shared clock, performance.timeOrigin + performance.now();
// the others: milliseconds after it) until told to stop, so that a slow
// answer shows whether it waited to connect, to send, or for the daemon.
import http from 'node:http';
import { parentPort, workerData } from 'node:worker_threads';
import { setTimeout as sleep } from 'node:timers/promises';

const { url, token, body, probeMs } = workerData;
let probing = true;
parentPort.on('message', (message) => {
  if (message === 'stop') probing = false;
});

function initialize() {
  return new Promise((resolve, reject) => {
    const started = performance.timeOrigin + performance.now();
    let connected = null;
    let sent = null;
    const req = http.request(url, {
      method: 'POST',
      agent: false,
      headers: {
        'Content-Type': 'application/json',
        Accept: 'application/json, text/event-stream',
        Authorization: `Bearer ${token}`,
        'Content-Length': Buffer.byteLength(body),
      },
    }, (response) => {
      const headersAt = performance.timeOrigin + performance.now() - started;
      response.resume();
      response.on('end', () => resolve({
        status: response.statusCode, started, ms: performance.timeOrigin + performance.now() - started,
        connected, sent, headersAt,
      }));
    });
    req.on('socket', (socket) => socket.on('connect', () => {
      connected = performance.timeOrigin + performance.now() - started;
    }));
    req.on('finish', () => { sent = performance.timeOrigin + performance.now() - started; });
    req.on('error', reject);
    req.end(body);
  });
}

while (probing) {
  const answer = await initialize();
  if (answer.status !== 200) throw new Error(`initialize answered ${answer.status}`);
  parentPort.postMessage(answer);
  await sleep(probeMs);
}
parentPort.postMessage('done');
// The message listener would keep this thread, and so the process, alive.
parentPort.close();
