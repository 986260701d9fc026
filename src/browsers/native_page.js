(() => {
  // Once per document: a second injection leaves the first in place.
  if (Object.prototype.hasOwnProperty.call(window, '__orvaneNative')) return;
  const HELD = 'The person holds this browser. Wait for hand-back.';
  let held = false;
  let acting = 0;

  // The person's own input: the first trusted event that is not the agent's doing holds the tab.
  const takeOver = (event) => {
    if (!event.isTrusted || acting > 0 || held) return;
    held = true;
    const bridge = window.__ORVANE__;
    if (!bridge || typeof bridge.invoke !== 'function') return;
    bridge.invoke('native_browser_input').catch((error) => {
      console.warn('Native browser takeover notification failed', error);
    });
  };
  for (const type of ['pointerdown', 'keydown', 'wheel', 'touchstart', 'beforeinput', 'input', 'change',
    'compositionstart']) {
    window.addEventListener(type, takeOver, { capture: true, passive: true });
  }

  const refuseWhileHeld = () => {
    if (held) throw new Error(HELD);
  };

  const action = (run) => {
    refuseWhileHeld();
    acting += 1;
    try {
      return run();
    } finally {
      acting -= 1;
    }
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

  // Every navigation stays in this tab: links aimed at another window, and window.open.
  document.addEventListener('click', (event) => {
    const link = event.target instanceof Element ? event.target.closest('a[target]') : null;
    if (link) link.target = '_self';
  }, true);
  window.open = function open(address) {
    if (address !== undefined && address !== null && String(address) !== '') window.location.href = String(address);
    return null;
  };
})();
