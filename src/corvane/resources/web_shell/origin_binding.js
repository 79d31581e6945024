// Runs first in every page the daemon served to a request that proved the
// session's origin key. The key lives in this origin's local storage, which
// no other origin (another localhost port included) can read; the sign-in's
// page is handed it once (CV.given), and a later sign-in in another tab
// replaces it together with the cookie. Every same-origin fetch of the page
// carries it as a header and every event stream as a parameter, since the
// cookie alone opens nothing. Wrapped by the server as function (CV), CV
// holding the names it shares with the server.
'use strict';

const OWN_WORKER = new URL(CV.workerPath, window.location.origin).href;

function workerScript(registration) {
  const worker = registration.active || registration.waiting || registration.installing;
  return worker ? worker.scriptURL : '';
}

function storedKey() {
  try {
    return window.localStorage.getItem(CV.storage);
  } catch (error) {
    return null;
  }
}

function storeGivenKey() {
  try {
    if (CV.given) window.localStorage.setItem(CV.storage, CV.given);
  } catch (error) {
    // Without storage only this page view holds the key.
  }
}

// A worker this daemon did not write sees every request of the pages it
// controls: with one in control this page shows nothing, drops every such
// worker and opens itself again, which no worker intercepts any more.
const controller = 'serviceWorker' in navigator ? navigator.serviceWorker.controller : null;
if (controller && controller.scriptURL !== OWN_WORKER) {
  window.stop();
  document.documentElement.innerHTML = '';
  navigator.serviceWorker.getRegistrations()
    .then((registrations) => Promise.all(registrations
      .filter((registration) => workerScript(registration) !== OWN_WORKER)
      .map((registration) => registration.unregister())))
    .catch(() => {})
    .then(() => {
      storeGivenKey();
      const url = new URL(window.location.href);
      url.searchParams.delete(CV.ticketParam);
      window.location.replace(url.href);
    });
  return;
}

storeGivenKey();
// Read at each request: a sign-in in another tab replaces the key with the
// cookie, and this page goes on with the new pair.
function currentKey() {
  return storedKey() || CV.given;
}

// The ticket is spent; a reload goes through the opener for a new one.
try {
  const url = new URL(window.location.href);
  if (url.searchParams.has(CV.ticketParam)) {
    url.searchParams.delete(CV.ticketParam);
    window.history.replaceState(window.history.state, '', url.pathname + url.search + url.hash);
  }
} catch (error) {
  // An address the browser will not rewrite keeps its spent ticket.
}

function ownOrigin(url) {
  try {
    return new URL(url, window.location.href).origin === window.location.origin;
  } catch (error) {
    return false;
  }
}

if (typeof window.fetch === 'function') {
  const nativeFetch = window.fetch.bind(window);
  window.fetch = function fetch(input, init) {
    const url = input instanceof Request ? input.url : String(input);
    const key = currentKey();
    if (!key || !ownOrigin(url)) return nativeFetch(input, init);
    const given = init && init.headers !== undefined ? init.headers : (input instanceof Request ? input.headers : undefined);
    const headers = new Headers(given);
    headers.set(CV.header, key);
    return nativeFetch(input, Object.assign({}, init, { headers }));
  };
}

if (typeof window.EventSource === 'function') {
  const NativeEventSource = window.EventSource;
  const KeyedEventSource = function EventSource(url, config) {
    const target = new URL(url, window.location.href);
    const key = currentKey();
    if (key && target.origin === window.location.origin) target.searchParams.set(CV.streamParam, key);
    return new NativeEventSource(target.href, config);
  };
  KeyedEventSource.prototype = NativeEventSource.prototype;
  KeyedEventSource.CONNECTING = NativeEventSource.CONNECTING;
  KeyedEventSource.OPEN = NativeEventSource.OPEN;
  KeyedEventSource.CLOSED = NativeEventSource.CLOSED;
  window.EventSource = KeyedEventSource;
}

// Opens a page of this origin that a navigation must reach with a ticket
// (a download, which a fetch with the key cannot hand to the browser).
window.cvOpenWithTicket = async function cvOpenWithTicket(url) {
  const target = new URL(url, window.location.href);
  const response = await window.fetch(CV.ticketPath, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    credentials: 'same-origin',
    body: JSON.stringify({ path: target.pathname }),
  });
  if (!response.ok) throw new Error('this page could not get a ticket (' + response.status + ')');
  const answer = await response.json();
  target.searchParams.set(CV.ticketParam, answer.ticket);
  window.location.assign(target.href);
};
