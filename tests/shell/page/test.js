// Records what reaches the page, for the window tests to read back.
window.events = [];
window.bridgeAtStart = typeof window.__ZUVANT__;
for (const name of ['ping', 'second']) {
  window.__ZUVANT__.listen(name, (e) => window.events.push(e));
}
