#pragma once
// The page side of the bridge. The page API lives in the page's own world; the relay lives in a
// private script world that the page cannot reach, holds the message handler, and stamps every
// call with the document's own address. Both go into the top frame only, so a frame has no way
// to the native side. Calls and answers cross between the worlds as DOM events carrying JSON
// text.

namespace framework::detail {

inline constexpr const char* page_api_script = R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(window, '__ORVANE__')) return;
  const CE = CustomEvent, dispatch = EventTarget.prototype.dispatchEvent;
  const stringify = JSON.stringify, parse = JSON.parse;
  const pending = new Map(), handlers = new Map();
  let next = 1;
  function send(command, args, handler) {
    return new Promise((resolve, reject) => {
      const id = next++;
      let text;
      try {
        text = stringify({ id, command: String(command), args: args === undefined ? {} : args });
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve, reject, handler });
      dispatch.call(window, new CE('orvane-bridge:call', { detail: text }));
    });
  }
  window.addEventListener('orvane-bridge:reply', (e) => {
    if (typeof e.detail !== 'string') return;
    let r;
    try { r = parse(e.detail); } catch (_) { return; }
    const p = pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (r.ok) {
      if (p.handler) handlers.set(r.value, p.handler);
      p.resolve(r.value);
    } else {
      p.reject(r.value);
    }
  });
  window.addEventListener('orvane-bridge:event', (e) => {
    if (typeof e.detail !== 'string') return;
    let r;
    try { r = parse(e.detail); } catch (_) { return; }
    for (const id of r.ids) {
      const h = handlers.get(id);
      if (!h) continue;
      try { h({ event: r.event, id, payload: r.payload }); } catch (err) { setTimeout(() => { throw err; }); }
    }
  });
  const api = Object.freeze({
    invoke: (command, args) => send(command, args),
    listen: (event, handler) => typeof handler === 'function'
      ? send('event:listen', { event: String(event) }, handler)
      : Promise.reject('The listener of ' + String(event) + ' is not a function.'),
    unlisten: (id) => { handlers.delete(id); return send('event:unlisten', { id }); },
  });
  Object.defineProperty(window, '__ORVANE__', { value: api, enumerable: false, writable: false, configurable: false });
  // A press on a drag region moves the window; a double click toggles maximised.
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.closest('[data-window-drag]')) return;
    e.preventDefault();
    send(e.detail === 2 ? 'window:internal_toggle_maximize' : 'window:start_dragging', {}).catch(() => {});
  });
})();)JS";

inline constexpr const char* relay_script = R"JS((() => {
  const handler = window.webkit.messageHandlers.orvane;
  const answer = (text) => window.dispatchEvent(new CustomEvent('orvane-bridge:reply', { detail: text }));
  window.addEventListener('orvane-bridge:call', (e) => {
    if (typeof e.detail !== 'string') return;
    let id;
    try { id = JSON.parse(e.detail).id; } catch (_) { return; }
    handler.postMessage({ url: location.href, call: e.detail }).then(answer, (err) =>
      answer(JSON.stringify({ id, ok: false, value: String(err && err.message ? err.message : err) })));
  }, true);
  Object.defineProperty(window, '__orvaneDeliver', {
    value: (text) => window.dispatchEvent(new CustomEvent('orvane-bridge:event', { detail: text })),
  });
})();)JS";

}  // namespace framework::detail
