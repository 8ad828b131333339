// The two requests of the companion extension, sent to the desktop program's native-messaging
// host. Each returns the host's reply, or throws the browser's error text.
const HOST = 'com.zuvant.downloader';

globalThis.hello = () => chrome.runtime.sendNativeMessage(HOST, { type: 'hello' });

// `offer` is a hand-over: { page, items, headers, cookies }.
globalThis.download = (offer) =>
  chrome.runtime.sendNativeMessage(HOST, { ...offer, type: 'download' });
