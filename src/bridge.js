// The script that the window runs in its page before any script of the page: it defines
// `window.__ZUVANT__`, the page's way to the program. invoke(command, args) returns a promise of
// the reply's JSON value or of the plain error text; listen(event, handler) returns a promise of a
// function that ends the listening, and each event reaches the handler as {event, id, payload}.
// The window hands events to `_deliver` and list events to `_deliverList` by evaluated script.
// The names between @ signs are written in when the program is built, from app/src/shell/web_page.h.
(() => {
  'use strict';
  if (window.__ZUVANT__) return;
  // The channel is taken at once, before any page script could replace it.
  const channel = window.webkit.messageHandlers['@kCommandChannel@'];
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();
  let nextId = 1;
  const plain = (e) => (e instanceof Error ? e.message : String(e));

  function invoke(command, args) {
    const name = String(command);
    if (args === undefined || args === null) args = {};
    if (typeof args !== 'object' || Array.isArray(args)) {
      return Promise.reject('command ' + name + ' expects its arguments as an object');
    }
    let text;
    try {
      text = JSON.stringify(args);
    } catch (e) {
      return Promise.reject(plain(e));
    }
    return post({ command: name, args: text })
      .then((reply) => {
        if (typeof reply !== 'string') throw new Error('command ' + name + ' gave no reply');
        return JSON.parse(reply);
      })
      .catch((e) => {
        throw plain(e);
      });
  }

  function listen(event, handler) {
    const name = String(event);
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(() => {
      const set = listeners.get(name);
      if (set) set.delete(id);
    });
  }

  function deliver(event, payloadText) {
    const set = listeners.get(event);
    if (!set) return;
    for (const [id, handler] of [...set]) {
      try {
        // Each listener gets its own copy of the value.
        handler({ event, id, payload: JSON.parse(payloadText) });
      } catch (e) {
        console.error(e);
      }
    }
  }

  // List events: the window sends the items that are new or changed, by key, and the keys in
  // order when the order changed; every listener still gets the whole list. Items are frozen and
  // shared between listeners and events, so that an unchanged item is handed on as it was. The
  // whole list is kept in order with each key's place in it, so that a change of some items in a
  // list of the same order costs only those items.
  const lists = new Map();
  const freeze = (v) => {
    if (v !== null && typeof v === 'object' && !Object.isFrozen(v)) {
      Object.freeze(v);
      for (const k of Object.keys(v)) freeze(v[k]);
    }
    return v;
  };
  const askAgain = (event) => {
    lists.delete(event);
    post({ command: '@kListAgainCommand@', args: event }).catch(() => {});
  };

  function deliverList(event, changedText, orderText, whole) {
    let list = lists.get(event);
    if (whole) {
      list = { items: new Map(), order: [], value: [], at: null };
      lists.set(event, list);
    } else if (!list) {
      askAgain(event);
      return;
    }
    const changed = JSON.parse(changedText);
    const keys = Object.keys(changed);
    for (const key of keys) list.items.set(key, freeze(changed[key]));
    if (orderText !== null) {
      list.order = JSON.parse(orderText);
      const listed = new Set(list.order);
      for (const key of [...list.items.keys()]) if (!listed.has(key)) list.items.delete(key);
      list.at = null;
    }
    if (list.at) {
      for (const key of keys) {
        const i = list.at.get(key);
        if (i === undefined) {
          askAgain(event);
          return;
        }
        list.value[i] = list.items.get(key);
      }
    } else {
      const value = [];
      const at = new Map();
      for (const key of list.order) {
        if (!list.items.has(key)) {
          askAgain(event);
          return;
        }
        at.set(key, value.length);
        value.push(list.items.get(key));
      }
      list.value = value;
      list.at = at;
    }
    const set = listeners.get(event);
    if (!set) return;
    for (const [id, handler] of [...set]) {
      try {
        // Each listener gets its own array.
        handler({ event, id, payload: list.value.slice() });
      } catch (e) {
        console.error(e);
      }
    }
  }

  const api = { invoke, listen };
  Object.defineProperty(api, '_deliver', { value: deliver });
  Object.defineProperty(api, '_deliverList', { value: deliverList });
  Object.defineProperty(window, '__ZUVANT__', { value: Object.freeze(api), enumerable: true });
})();
