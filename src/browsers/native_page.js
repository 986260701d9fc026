(() => {
  // Runs in a script world of its own: it shares the page's document, none of its script globals,
  // so nothing the page defines or replaces changes what this script does or reports.
  // Once per document: a second injection leaves the first in place.
  if (Object.prototype.hasOwnProperty.call(window, '__orvaneNative')) return;
  const HELD = 'The person holds this browser. Wait for hand-back.';
  const NOTICE = 'native-browser-input';
  let held = false;
  let acting = false;

  // An agent action: trusted events until the end of the current script turn are its own doing,
  // not the person's (only the synchronous part counts).
  const act = () => {
    if (acting) return;
    acting = true;
    queueMicrotask(() => { acting = false; });
  };

  // The person's input is told through the page bridge's relay straight from this world, so the
  // page cannot hold the notice back.
  const tell = () => {
    const call = JSON.stringify({ id: NOTICE, command: 'native_browser_input', args: {} });
    window.dispatchEvent(new CustomEvent('orvane-bridge:call', { detail: call }));
  };
  window.addEventListener('orvane-bridge:reply', (event) => {
    if (typeof event.detail !== 'string') return;
    let reply;
    try { reply = JSON.parse(event.detail); } catch (_) { return; }
    if (reply && reply.id === NOTICE && !reply.ok) {
      console.warn('Native browser takeover notification failed', reply.value);
    }
  });

  // The person's own input: the first trusted event that is not the agent's doing holds the tab.
  const takeOver = (event) => {
    if (!event.isTrusted || acting || held) return;
    held = true;
    tell();
  };
  for (const type of ['pointerdown', 'keydown', 'wheel', 'touchstart', 'beforeinput', 'input', 'change',
    'compositionstart']) {
    window.addEventListener(type, takeOver, { capture: true, passive: true });
  }

  // The page world's gate (native_page_gate.js) hands over a node that only it and this script
  // hold; an agent expression that runs as an action asks over it whether it may, which also
  // marks its events as the agent's. Both scripts run before any script of the page, in either
  // order, so the hand-over is over before the page could watch it.
  let port = null;
  const take = (event) => {
    if (port || !(event.relatedTarget instanceof Element)) return;
    port = event.relatedTarget;
    window.removeEventListener('orvane-native:port', take, true);
    port.addEventListener('orvane-native:act', (asked) => {
      if (held) asked.preventDefault();
      else act();
    });
    port.dispatchEvent(new Event('orvane-native:taken'));
  };
  window.addEventListener('orvane-native:port', take, true);
  window.dispatchEvent(new Event('orvane-native:ready'));

  const refuseWhileHeld = () => {
    if (held) throw new Error(HELD);
  };

  const action = (run) => {
    refuseWhileHeld();
    act();
    return run();
  };

  const elementAt = (x, y) => {
    const element = document.elementFromPoint(x, y);
    if (!element) throw new Error('The target is outside the viewport.');
    return element;
  };

  const pointer = (element, type, x, y) => {
    const init = { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0, view: window };
    element.dispatchEvent(new PointerEvent('pointer' + type, init));
    element.dispatchEvent(new MouseEvent('mouse' + type, init));
  };

  const mouse = (params) => {
    if (params.type === 'mouseWheel') {
      window.scrollBy({ left: Number(params.deltaX) || 0, top: Number(params.deltaY) || 0, behavior: 'instant' });
      return;
    }
    const x = Number(params.x);
    const y = Number(params.y);
    const element = elementAt(x, y);
    if (params.type === 'mousePressed') {
      if (typeof element.focus === 'function') element.focus();
      pointer(element, 'down', x, y);
    } else if (params.type === 'mouseReleased') {
      pointer(element, 'up', x, y);
      element.click();
    } else {
      throw new Error('Unsupported native mouse operation.');
    }
  };

  const insertText = (params) => {
    const text = params.text === undefined || params.text === null ? '' : String(params.text);
    if (!document.execCommand('insertText', false, text)) throw new Error('The focused element does not accept text.');
  };

  const focusables = () => Array.from(document.querySelectorAll('a[href],button,input,select,textarea,[tabindex]'))
    .filter((element) => !element.disabled && element.tabIndex >= 0 && element.getClientRects().length > 0);

  const key = (params) => {
    const name = params.key;
    if (!['Enter', 'Tab', 'Backspace', 'Delete'].includes(name)) {
      throw new Error('Use the desktop keyboard for this native key.');
    }
    if (params.type === 'char') return;
    const focused = document.activeElement || document.documentElement;
    const down = params.type !== 'keyUp';
    const event = new KeyboardEvent(down ? 'keydown' : 'keyup',
      { key: name, code: params.code, bubbles: true, cancelable: true });
    const proceed = focused.dispatchEvent(event);
    if (!down || !proceed) return;
    const form = focused.form instanceof HTMLFormElement ? focused.form : null;
    if (name === 'Enter' && form) {
      form.requestSubmit();
    } else if (name === 'Backspace') {
      document.execCommand('delete');
    } else if (name === 'Delete') {
      document.execCommand('forwardDelete');
    } else if (name === 'Tab') {
      const list = focusables();
      if (list.length === 0) return;
      const at = list.indexOf(focused);
      list[at < 0 ? 0 : (at + 1) % list.length].focus();
    } else if (name === 'Enter' && (focused.tagName === 'A' || focused.tagName === 'BUTTON')) {
      focused.click();
    }
  };

  const command = (method, params) => {
    refuseWhileHeld();
    const p = params && typeof params === 'object' ? params : {};
    if (method === 'Input.dispatchMouseEvent') mouse(p);
    else if (method === 'Input.insertText') insertText(p);
    else if (method === 'Input.dispatchKeyEvent') key(p);
  };

  const api = Object.freeze({
    get held() { return held; },
    setHeld: (value) => { held = Boolean(value); },
    command,
    action,
  });
  Object.defineProperty(window, '__orvaneNative', { value: api, writable: false, configurable: false, enumerable: false });

  // Every navigation stays in this tab: links aimed at another window (window.open is the gate's).
  document.addEventListener('click', (event) => {
    const link = event.target instanceof Element ? event.target.closest('a[target]') : null;
    if (link) link.target = '_self';
  }, true);
})();
