// The language layer: the pure lookup, and the translator running over the real page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";
import { loadPage, rejection, settle, UI } from "./harness.mjs";

const { languageOf, translated, LANGUAGES } = await import(`${pathToFileURL(UI).href}language.js?page=pure`);
const translationsModule = await import(`${pathToFileURL(UI).href}translations.js`);

test("languageOf maps any value to a supported code", () => {
  const cases = [
    ["de-AT", "de"],
    ["EN", "en"],
    ["pt-BR", "vi"],
    ["", "vi"],
    ["fr", "vi"],
    [null, "vi"],
    ["tr", "tr"],
  ];
  for (const [value, code] of cases) assert.equal(languageOf(value), code, String(value));
  assert.deepEqual(LANGUAGES, ["vi", "en", "pl", "de", "tr"]);
});

test("translated looks up the normalised text and keeps the surrounding white space", () => {
  const cases = [
    ["\n          Get started\n        ", "de", "\n          Erste Schritte\n        "],
    ["Your agents, a click away:\n   on your desktop, in the menu bar, on a shortcut.", "en", "Your agents, a click away:\n   on your desktop, in the menu bar, on a shortcut."],
    ["Welcome to Mirevo", "en", "Welcome to Mirevo"],
    ["Welcome to Mirevo", "de", "Willkommen bei Mirevo"],
    ["Welcome\u00a0to  Mirevo", "tr", "Mirevo’ya hoş geldiniz"],
    ["The address you open Mirevo at in a browser.", "tr", "Mirevo’yu tarayıcıda açtığınız adres. Bilmiyorsanız sizi davet eden kişiye sorun."],
    ["Welcome to Mirevo", "vi", "Chào mừng đến với Mirevo"],
    ["Allowed", "vi", "Allowed"],
    ["Start workspace", "vi", "Start workspace"],
    ["Start workspace", "pl", "Uruchom przestrzeń"],
    ["No row for this text", "de", "No row for this text"],
    ["workspace.example.com", "vi", "cloud.mirevo.app"],
    ["workspace.example.com", "de", "workspace.example.com"],
    ["orvane.test", "en", "orvane.test"],
  ];
  for (const [text, language, shown] of cases) assert.equal(translated(text, language), shown, `${language}: ${text}`);
});

// Turkish writes a case ending after a name with an apostrophe, in the vowel harmony of the name
// as it is said: after "Mirevo" (last vowel o) the endings are those below.
test("the Turkish case endings after the product's name fit it", () => {
  const fitting = new Set(["ya", "yu", "nun", "da", "dan", "yla", "dur", "yken"]);
  const { TRANSLATIONS } = translationsModule;
  let seen = 0;
  for (const [key, row] of Object.entries(TRANSLATIONS)) {
    for (const [, ending] of row.tr.matchAll(/Mirevo[’'](\p{L}+)/gu)) {
      seen += 1;
      assert.ok(fitting.has(ending), `${key}: "Mirevo’${ending}"`);
    }
    assert.doesNotMatch(row.tr, /Mirevo(?![’'\s.,!?…]|$)/u, `${key}: the name is followed by an apostrophe or a break`);
  }
  assert.ok(seen >= 2);
});

test("texts that begin with the preparing prefix are translated by the prefix alone", () => {
  const cases = [
    ["Preparing Mirevo… 42%", "de", "Mirevo wird vorbereitet… 42%"],
    ["Preparing Mirevo… 7 MB", "vi", "Đang chuẩn bị Mirevo… 7 MB"],
    ["Preparing Mirevo… 7 MB", "tr", "Mirevo hazırlanıyor… 7 MB"],
    ["Preparing Mirevo… 7 MB", "en", "Preparing Mirevo… 7 MB"],
    ["  Preparing Mirevo…   7  MB ", "pl", "Przygotowuję Mirevo… 7 MB"],
    // The exact row wins over the prefix rule; Vietnamese has no row and takes the prefix.
    ["Preparing Mirevo…", "de", "Mirevo wird vorbereitet…"],
    ["Preparing Mirevo…", "vi", "Đang chuẩn bị Mirevo…"],
  ];
  for (const [text, language, shown] of cases) assert.equal(translated(text, language), shown, `${language}: ${text}`);
});

// Every text node and placeholder of the body, in document order.
function snapshot(page) {
  const walker = page.document.createTreeWalker(page.document.body, page.window.NodeFilter.SHOW_TEXT);
  const texts = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) texts.push(node.data);
  const placeholders = [...page.document.querySelectorAll("input[placeholder]")].map((input) => input.placeholder);
  return { texts, placeholders };
}

// The texts whose element the page's stylesheet lets show: outside every hidden screen, and
// visible.
function showing(window) {
  const walker = window.document.createTreeWalker(window.document.body, window.NodeFilter.SHOW_TEXT);
  const texts = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.data.replace(/\s+/g, " ").trim();
    const parent = node.parentElement;
    if (text === "" || parent.closest("[hidden], script")) continue;
    if (window.getComputedStyle(parent).visibility === "visible") texts.push(text);
  }
  return texts;
}

test("no word shows before the language layer's first pass", async () => {
  let before;
  const page = await loadPage({
    storage: { "mirevo:start-language": "de" },
    beforeStart(window) {
      const style = window.document.createElement("style");
      style.textContent = readFileSync(`${UI}onboarding.css`, "utf8");
      window.document.head.append(style);
      before = showing(window);
    },
  });
  assert.deepEqual(before, [], "the English source texts wait");
  const after = showing(page.window);
  for (const text of ["Sprache", "Deutsch", "Willkommen bei Mirevo", "Erste Schritte"]) {
    assert.ok(after.includes(text), `${text} shows once translated: ${after.join(" | ")}`);
  }
  assert.equal(after.includes("Get started"), false);
});

test("switching from German back to English restores every text and placeholder", async () => {
  const english = await loadPage({ storage: { "mirevo:start-language": "en" } });
  const page = await loadPage({ storage: { "mirevo:start-language": "de" } });
  assert.equal(page.document.documentElement.lang, "de");
  assert.equal(page.$("#instance-name").placeholder, "Arbeit oder Privat");
  assert.equal(page.text('[data-screen="welcome"] .primary'), "Erste Schritte");
  await page.choose("en");
  assert.deepEqual(snapshot(page), snapshot(english));
  assert.equal(page.$("#instance-name").placeholder, "Work or Personal");
  assert.equal(page.document.documentElement.lang, "en");
  assert.equal(page.window.localStorage.getItem("mirevo:start-language"), "en");
  assert.deepEqual(page.invoked("set_onboarding_language").map((call) => call.args), [{ language: "de" }, { language: "en" }]);
});

test("a text written by a page script is translated, and the observer settles", async () => {
  const page = await loadPage({ storage: { "mirevo:start-language": "de" } });
  const title = page.$("[data-local-title]");
  let records = 0;
  new page.window.MutationObserver((batch) => {
    records += batch.length;
  }).observe(page.document.body, { childList: true, subtree: true, characterData: true });

  title.textContent = "Check again";
  await settle();
  assert.equal(title.textContent, "Erneut prüfen");
  const afterWrite = records;
  assert.equal(afterWrite, 2, "the script's write and the translator's one rewrite");
  await settle(10);
  assert.equal(records, afterWrite, "no pass writes again once the texts are translated");

  // The node's own rendering counts as unchanged; a new English text becomes the new source.
  await page.choose("pl");
  assert.equal(title.textContent, "Sprawdź ponownie");
  title.firstChild.data = "Retry";
  await settle();
  assert.equal(title.textContent, "Spróbuj ponownie");
});

test("error paragraphs, the progress detail, the language names and unmarked list texts stay as written", async () => {
  const page = await loadPage({
    query: "?local=update",
    storage: { "mirevo:start-language": "de" },
    answers: {
      local_status: "running",
      local_instances: [{ id: "r", name: "Running", url: "http://127.0.0.1:3101/", installed: true, running: true, version: "1.90.1", version_error: null, target_version: "1.90.1", can_update: false }],
    },
  });
  await settle();
  const error = page.$("#server-form .error");
  error.textContent = "Retry";
  const detail = page.$("[data-progress-detail]");
  detail.textContent = "Connecting…";
  await settle();
  assert.equal(error.textContent, "Retry");
  assert.equal(detail.textContent, "Connecting…");
  assert.equal(page.$(".instance-row strong").textContent, "Running");
  assert.equal(page.$(".instance-row [data-onboarding-copy]").textContent, "Arbeitsbereich");
  assert.deepEqual(
    [...page.$("#language").options].map((option) => option.textContent),
    ["Tiếng Việt", "English", "Polski", "Deutsch", "Türkçe"],
  );
  assert.equal(page.document.title, "Chào mừng đến với Mirevo");
  assert.equal(page.$("#language").getAttribute("aria-label"), "Language");
  assert.equal(page.text(".language-choice").startsWith("Sprache"), true);
});

test("the start language comes from local storage and is sent once per load", async (t) => {
  const cases = [
    ["nothing stored", {}, "vi"],
    ["a German code with a region", { "mirevo:start-language": "de-CH" }, "de"],
    ["an unsupported code", { "mirevo:start-language": "fr" }, "vi"],
  ];
  for (const [name, storage, code] of cases) {
    await t.test(name, async () => {
      const page = await loadPage({ storage });
      assert.equal(page.$("#language").value, code);
      assert.equal(page.document.documentElement.lang, code);
      assert.equal(page.window.localStorage.getItem("mirevo:start-language"), code);
      assert.deepEqual(page.invoked("set_onboarding_language").map((call) => call.args), [{ language: code }]);
    });
  }
  await t.test("storage that refuses to be read", async () => {
    const page = await loadPage({
      storage: { "mirevo:start-language": "de" },
      beforeStart(window) {
        Object.defineProperty(window, "localStorage", {
          get() {
            throw new window.DOMException("denied", "SecurityError");
          },
        });
      },
    });
    assert.equal(page.$("#language").value, "vi");
    assert.deepEqual(page.invoked("set_onboarding_language").map((call) => call.args), [{ language: "vi" }]);
  });
});

test("a refused language choice keeps the language and goes to page_error", async () => {
  const page = await loadPage({
    storage: { "mirevo:start-language": "en" },
    answers: {
      set_onboarding_language: (args) =>
        args.language === "en" ? null : rejection("Cannot write /home/a/.config/app.mirevo.desktop/server.json: No space left"),
    },
  });
  await page.choose("tr");
  assert.equal(page.text('[data-screen="welcome"] h1'), "Mirevo’ya hoş geldiniz");
  assert.equal(page.window.localStorage.getItem("mirevo:start-language"), "tr");
  assert.deepEqual(page.invoked("page_error").map((call) => call.args.message), [
    "Cannot write /home/a/.config/app.mirevo.desktop/server.json: No space left",
  ]);
});

test("a missing language control fails the start at once", async () => {
  const page = await loadPage({
    beforeStart(window) {
      window.document.getElementById("language").remove();
    },
  });
  assert.deepEqual(page.invoked("page_error").map((call) => call.args.message), ["Error: Language control is missing"]);
  assert.equal(page.invoked("set_onboarding_language").length, 0);
});

test("the Vietnamese placeholder of the server field names the hosted server", async () => {
  const page = await loadPage();
  assert.equal(page.$("#server").placeholder, "cloud.mirevo.app");
  await page.choose("pl");
  assert.equal(page.$("#server").placeholder, "workspace.example.com");
});
