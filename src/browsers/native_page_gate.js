(() => {
  'use strict';
  // The page's own world: an agent's expression runs here, as the page's. This script runs before
  // any script of the page and keeps the engine's own functions and its state to itself, so what
  // the page later defines or replaces neither runs inside it nor changes what it hands back.
  // Everything else of the tab's page script lives out of the page's reach (native_page.js).
  if (Object.prototype.hasOwnProperty.call(window, '__orvaneNative')) return;
  const apply = Reflect.apply;
  const then = Promise.prototype.then;
  const resolve = Promise.resolve.bind(Promise);
  const stringify = JSON.stringify;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const forgetListener = EventTarget.prototype.removeEventListener;
  const Signal = Event;
  const Failure = Error;
  const HELD = 'The person holds this browser. Wait for hand-back.';
  const ASK = Object.freeze({ bubbles: false, cancelable: true, composed: false });

  // A node that only this script and the tab's own world hold (see there).
  const port = document.createElement('span');
  let taken = false;
  const offer = () => {
    apply(dispatch, window, [new MouseEvent('orvane-native:port', { relatedTarget: port })]);
  };
  apply(listen, port, ['orvane-native:taken', () => {
    taken = true;
    apply(forgetListener, window, ['orvane-native:ready', offer, true]);
  }, { once: true }]);
  apply(listen, window, ['orvane-native:ready', offer, true]);
  offer();

  // An agent action: the tab's own world refuses it while the person holds the tab, and takes
  // the events it causes for the agent's.
  const action = (run) => {
    if (!taken || !apply(dispatch, port, [new Signal('orvane-native:act', ASK)])) throw new Failure(HELD);
    return run();
  };

  // The settled answers of expressions by their key, as JSON text: null while one is running.
  const slots = Object.create(null);
  const answer = (value) => {
    try {
      return stringify({ __proto__: null, ok: true, value: value === undefined ? null : value });
    } catch (_) {
      return '{"ok":false}';
    }
  };
  // Runs an expression of the agent's once per key; a promise is waited for.
  const evaluate = (key, run) => {
    if (key in slots) return;
    slots[key] = null;
    const settle = (text) => {
      if (key in slots && slots[key] === null) slots[key] = text;
    };
    const failed = () => settle('{"ok":false}');
    try {
      apply(then, resolve(run()), [(value) => settle(answer(value)), failed]);
    } catch (_) {
      failed();
    }
  };
  const result = (key) => (key in slots ? slots[key] : null);
  const forget = (key) => {
    delete slots[key];
  };

  Object.defineProperty(window, '__orvaneNative', {
    value: Object.freeze({ action, evaluate, result, forget }),
    writable: false,
    configurable: false,
    enumerable: false,
  });

  // Pop-ups load in this tab itself.
  window.open = function open(address) {
    if (address !== undefined && address !== null && String(address) !== '') window.location.href = String(address);
    return null;
  };
})();
