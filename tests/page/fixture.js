// Ten jobs in all six states, in the order in which the program might send them.
'use strict';

const { NOW, job } = require('./harness');

const HALF = [1, 1, 1, 1, 1, 1, 1, 1, 0.25, 0, 0, 0, 0, 0, 0, 0];

const FIXTURE = [
  job({ id: 7, state: 'downloading', how: 'file', kind: 'file', name: 'ubuntu-24.04', ext: 'iso',
        title: 'Ubuntu 24.04', group: 'Ubuntu releases', site: 'releases.ubuntu.com',
        done: 1500000000, total: 6000000000, speed: 2500000, eta: 1800, connections: 8, parts: HALF }),
  job({ id: 12, state: 'paused', how: 'site', kind: 'audio', name: 'Episode 12', ext: 'm4a',
        title: 'Episode 12', group: 'Blender films', site: 'podcasts.example', phase: 'joining',
        done: 5000000, total: 10000000, connections: 4 }),
  job({ id: 2, state: 'done', how: 'file', kind: 'file', name: 'report', ext: 'pdf', title: 'Report',
        group: 'Papers', site: 'example.org', total: 999999, done: 999999, finished: NOW - 2 * 86400,
        added: NOW - 3 * 86400, parts: new Array(16).fill(1) }),
  job({ id: 20, state: 'waiting', how: 'file', kind: 'image', name: 'poster', ext: 'png', title: 'Poster',
        group: 'Posters', site: 'img.example' }),
  job({ id: 3, state: 'downloading', how: 'site', kind: 'video', name: 'Big Buck Bunny', ext: 'mp4',
        title: 'Big Buck Bunny', group: 'Blender films', site: 'youtube.com', languages: ['en', 'de'],
        done: 400000, total: 0, speed: 0, eta: 0, connections: 1 }),
  job({ id: 4, state: 'failed', how: 'file', kind: 'file', name: 'setup', ext: '', title: 'Setup',
        group: 'Tools', site: 'tools.example', error: 'HTTP 404 Not Found', added: NOW - 300 }),
  job({ id: 15, state: 'waiting', how: 'file', kind: 'file', name: 'notes', ext: '', title: 'Notes',
        group: 'Posters', site: '' }),
  job({ id: 6, state: 'protected', how: 'site', kind: 'video', name: 'Movie', ext: 'mp4', title: 'Movie',
        group: 'Films', site: 'stream.example', error: 'Protected (Widevine)', finished: NOW - 100 }),
  job({ id: 5, state: 'downloading', how: 'site', kind: 'video', name: 'Sintel', ext: 'mp4',
        title: 'Sintel', group: 'Ubuntu releases', site: 'vimeo.com', phase: 'joining',
        done: 800000000, total: 900000000, speed: 1000000, eta: 3600, connections: 2 }),
  job({ id: 1, state: 'done', how: 'site', kind: 'video', name: 'Trailer', ext: 'mp4', height: 1080,
        languages: ['en'], title: 'Trailer', group: 'Trailers', site: 'vimeo.com', total: 2500000000,
        done: 2500000000, finished: NOW - 600 }),
];

module.exports = { FIXTURE };
