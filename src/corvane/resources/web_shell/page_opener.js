// The sign-in page's opener. A navigation cannot send the session's origin
// key, so a page view arrives here first: when this origin's storage holds
// the key, the opener fetches a single-use ticket with it and opens the page
// it was asked for with the ticket; otherwise, or when that fails, it shows
// the sign-in page it sits on. Wrapped by the server as function (CV).
'use strict';

const root = document.documentElement;
const OWN_WORKER = new URL(CV.workerPath, window.location.origin).href;

function show() {
  root.classList.remove('cv-opening');
}

let key = null;
try {
  key = window.localStorage.getItem(CV.storage);
} catch (error) {
  key = null;
}
const url = new URL(window.location.href);
// A ticket that came back here did not open the page: show why rather than
// ask again.
const returned = url.searchParams.has(CV.ticketParam);
if (returned) {
  url.searchParams.delete(CV.ticketParam);
  try {
    window.history.replaceState(window.history.state, '', url.pathname + url.search + url.hash);
  } catch (error) {
    // The address keeps the spent ticket.
  }
}
if (!key || returned || typeof window.fetch !== 'function') return;

root.classList.add('cv-opening');

function workerScript(registration) {
  const worker = registration.active || registration.waiting || registration.installing;
  return worker ? worker.scriptURL : '';
}

async function open() {
  // A worker this daemon did not write would see the key: drop every such
  // worker and come back, without sending anything.
  const controller = 'serviceWorker' in navigator ? navigator.serviceWorker.controller : null;
  if (controller && controller.scriptURL !== OWN_WORKER) {
    const registrations = await navigator.serviceWorker.getRegistrations();
    await Promise.all(registrations.filter((r) => workerScript(r) !== OWN_WORKER).map((r) => r.unregister()));
    window.location.replace(url.href);
    return;
  }
  const response = await fetch(CV.ticketPath, {
    method: 'POST',
    headers: { [CV.header]: key, 'Content-Type': 'application/json' },
    credentials: 'same-origin',
    body: JSON.stringify({ path: url.pathname }),
  });
  if (!response.ok) {
    show();
    return;
  }
  const answer = await response.json();
  url.searchParams.set(CV.ticketParam, answer.ticket);
  window.location.replace(url.href);
}

open().catch(show);
