// Corvane's service worker. The page shell shows its approval notifications
// through this worker's registration (a page cannot show a persistent
// notification on its own); this worker only answers a click on one:
// it brings an open Corvane tab to the front, the approvals tab first, or
// opens the approvals page when none is open. It caches and intercepts
// nothing, so every page still comes straight from the daemon.
'use strict';

self.addEventListener('install', () => {
  self.skipWaiting();
});

self.addEventListener('activate', (event) => {
  event.waitUntil(self.clients.claim());
});

function pathOf(client) {
  try {
    return new URL(client.url).pathname;
  } catch (error) {
    return '';
  }
}

async function focusOrOpen() {
  const windows = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
  const ordered = [
    ...windows.filter((client) => pathOf(client) === '/approvals'),
    ...windows.filter((client) => pathOf(client) !== '/approvals'),
  ];
  for (const client of ordered) {
    try {
      await client.focus();
      return;
    } catch (error) {
      // This tab may not be focused from here; try the next one.
    }
  }
  await self.clients.openWindow('/approvals');
}

self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  event.waitUntil(focusOrOpen());
});
