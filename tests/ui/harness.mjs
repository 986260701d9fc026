// Loads the real first-run document and its scripts into jsdom, with a scripted fake of the
// page bridge (window.__ORVANE__) that records every call.
import { register } from "node:module";
import { readFileSync } from "node:fs";
import { fileURLToPath, pathToFileURL } from "node:url";
import { JSDOM } from "jsdom";

register("./fresh-modules.mjs", import.meta.url);

export const UI = fileURLToPath(new URL("../../ui/", import.meta.url));
const INDEX = readFileSync(new URL("index.html", pathToFileURL(UI)), "utf8");

let pages = 0;

// A command answer the test resolves or rejects by hand.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject, deferred: true };
}

// A rejection as the bridge gives it: the native sentence as a plain string.
export const rejection = (sentence) => ({ rejection: sentence });

export const STATE = {
  server_url: null,
  deployment: null,
  platform: "linux",
  desktop_version: "0.2.0",
  local_setup_pending: false,
};

const DEFAULTS = {
  set_onboarding_language: null,
  onboarding_state: STATE,
  startup_notice: null,
  page_error: null,
  acted_on_page: null,
  onboarding_permissions: { supported: false, screen_capture: false, accessibility: false, microphone: false },
  local_status: "ready",
  local_instances: [],
};

function answerOf(script, command, args) {
  let answer = Object.hasOwn(script, command) ? script[command] : DEFAULTS[command];
  if (typeof answer === "function") answer = answer(args);
  if (Array.isArray(answer) && answer.queue) answer = answer.length > 1 ? answer.shift() : answer[0];
  if (answer && answer.deferred) return answer.promise;
  if (answer && typeof answer.then === "function") return answer;
  if (answer && Object.hasOwn(answer, "rejection")) return Promise.reject(answer.rejection);
  if (answer === undefined) return Promise.reject(`fake bridge: no answer for ${command}`);
  return Promise.resolve(structuredClone(answer));
}

// Successive answers of one command: the last one repeats.
export const queue = (...answers) => Object.assign(answers, { queue: true });

// Waits until the page's pending promises, timers and observer callbacks have run.
export async function settle(rounds = 5) {
  for (let i = 0; i < rounds; i += 1) await new Promise((done) => setTimeout(done, 0));
}

export async function loadPage({ query = "", answers = {}, storage = {}, beforeStart } = {}) {
  const dom = new JSDOM(INDEX, { url: `http://localhost/index.html${query}`, pretendToBeVisual: true });
  const { window } = dom;
  for (const [key, value] of Object.entries(storage)) window.localStorage.setItem(key, value);

  const calls = [];
  const listeners = [];
  let nextId = 1;
  window.__ORVANE__ = {
    invoke(command, args) {
      calls.push({ command, args });
      return answerOf(answers, command, args);
    },
    listen(event, handler) {
      const id = nextId++;
      listeners.push({ event, id, handler });
      return Object.hasOwn(answers, `listen:${event}`)
        ? answerOf(answers, `listen:${event}`).then(() => id)
        : Promise.resolve(id);
    },
    unlisten(id) {
      const index = listeners.findIndex((entry) => entry.id === id);
      if (index >= 0) listeners.splice(index, 1);
      return Promise.resolve();
    },
  };

  Object.assign(globalThis, {
    window,
    document: window.document,
    NodeFilter: window.NodeFilter,
    MutationObserver: window.MutationObserver,
  });
  if (beforeStart) beforeStart(window);
  pages += 1;
  await import(`${pathToFileURL(UI).href}onboarding.js?page=${pages}`);
  await settle();

  const document = window.document;
  const $ = (selector) => document.querySelector(selector);
  const screen = (name) => $(`[data-screen="${name}"]`);
  return {
    window,
    document,
    calls,
    listeners,
    $,
    screen,
    settle,
    // The names of the screens shown now (the flow keeps exactly one).
    shown: () => [...document.querySelectorAll("[data-screen]")].filter((s) => !s.hidden).map((s) => s.dataset.screen),
    invoked: (command) => calls.filter((call) => call.command === command),
    emit(event, payload) {
      for (const entry of listeners.filter((item) => item.event === event)) {
        entry.handler({ event, id: entry.id, payload });
      }
    },
    text: (selector) => $(selector).textContent.replace(/\s+/g, " ").trim(),
    click: (element) => element.dispatchEvent(new window.MouseEvent("click", { bubbles: true })),
    async choose(language) {
      const control = $("#language");
      control.value = language;
      control.dispatchEvent(new window.Event("change"));
      await settle();
    },
  };
}
