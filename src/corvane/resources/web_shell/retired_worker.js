// Answered by Corvane for every service worker script it did not write. A
// worker left at this origin by whoever held the port while Corvane was
// down would see the requests of every page it controls; the browser checks
// a worker's script for updates as it navigates, gets this one, and it
// unregisters itself and reopens the pages it held, which no worker then
// intercepts.
'use strict';

self.addEventListener('install', () => {
  self.skipWaiting();
});

self.addEventListener('activate', (event) => {
  event.waitUntil(self.registration.unregister()
    .then(() => self.clients.matchAll({ type: 'window' }))
    .then((clients) => Promise.all(clients.map((client) => client.navigate(client.url).catch(() => {}))))
    .catch(() => {}));
});
