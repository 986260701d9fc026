// The language layer of the first-run page: shows the English source texts in the chosen
// language, and keeps them so while the page scripts rewrite the page. The page's words stay
// hidden until its first pass (the stylesheet waits for the class "translated").
import { TRANSLATIONS } from "./translations.js";
import { VI } from "./translations-vi.js";

export const LANGUAGES = ["vi", "en", "pl", "de", "tr"];
const DEFAULT_LANGUAGE = "vi";
const STORAGE_KEY = "mirevo:start-language";
const PREFIX = "Preparing Mirevo…";
const VI_PREFIX = "Đang chuẩn bị Mirevo…";

let language = DEFAULT_LANGUAGE;
// Text node → { source, rendered }: lets a pass tell its own writing from a page script's.
const remembered = new WeakMap();

const normalise = (text) => text.replace(/\s+/g, " ").trim();

export function languageOf(value) {
  const code = String(value).split("-")[0].toLowerCase();
  return LANGUAGES.includes(code) ? code : DEFAULT_LANGUAGE;
}

function lookup(key, lang) {
  if (lang === "vi") return Object.hasOwn(VI, key) ? VI[key] : undefined;
  const row = Object.hasOwn(TRANSLATIONS, key) ? TRANSLATIONS[key] : undefined;
  return row && Object.hasOwn(row, lang) ? row[lang] : undefined;
}

export function translated(text, lang) {
  const key = normalise(text);
  const found = lookup(key, lang);
  if (typeof found === "string" && found !== "") {
    const lead = text.match(/^\s*/)[0];
    const trail = key === "" ? "" : text.match(/\s*$/)[0];
    return lead + found + trail;
  }
  if (key.startsWith(PREFIX)) {
    const head = lang === "vi" ? VI_PREFIX : (lookup(PREFIX, lang) ?? PREFIX);
    return head + key.slice(PREFIX.length);
  }
  return text;
}

function excluded(parent) {
  if (!parent) return true;
  if (parent.closest("script, style, #language, .error, [data-progress-detail]")) return true;
  return Boolean(parent.closest(".instance-list") && !parent.closest("[data-onboarding-copy]"));
}

function apply() {
  const body = document.body;
  if (!body) return;
  const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (excluded(node.parentElement)) continue;
    const memory = remembered.get(node);
    const source = memory && node.data === memory.rendered ? memory.source : node.data;
    const rendered = translated(source, language);
    remembered.set(node, { source, rendered });
    if (node.data !== rendered) node.data = rendered;
  }
  for (const input of body.querySelectorAll("input[placeholder]")) {
    const source = input.dataset.originalPlaceholder ?? input.getAttribute("placeholder");
    input.dataset.originalPlaceholder = source;
    const rendered = translated(source, language);
    if (input.getAttribute("placeholder") !== rendered) input.setAttribute("placeholder", rendered);
  }
  document.documentElement.lang = language;
  document.documentElement.classList.add("translated");
}

export function startLanguage(invoke) {
  const control = document.getElementById("language");
  if (!control || control.tagName !== "SELECT") throw new Error("Language control is missing");

  let start = DEFAULT_LANGUAGE;
  try {
    const stored = window.localStorage.getItem(STORAGE_KEY);
    if (stored) start = languageOf(stored);
  } catch {
    // Storage refused: the page starts in the default language.
  }

  const choose = (value) => {
    language = languageOf(value);
    control.value = language;
    try {
      window.localStorage.setItem(STORAGE_KEY, language);
    } catch {
      // The choice then lasts for this window only.
    }
    apply();
    return invoke("set_onboarding_language", { language });
  };

  new MutationObserver(apply).observe(document.body, {
    childList: true,
    subtree: true,
    characterData: true,
  });

  // A choice the native side could not save (a full or read-only folder) stays for this window,
  // and the page goes on; the failure goes to page_error.
  const refused = (failure) =>
    Promise.resolve()
      .then(() => invoke("page_error", { message: String(failure) }))
      .catch(() => {});
  control.addEventListener("change", () => {
    choose(control.value).catch(refused);
  });

  return choose(start).catch(refused);
}
