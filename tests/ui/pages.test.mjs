// What the page server and its content policy rely on in the embedded pages, and the markup's
// texts against the translation tables.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { JSDOM } from "jsdom";
import { UI } from "./harness.mjs";

const FILES = [
  "app-icon.png",
  "index.html",
  "language.js",
  "local-computer.js",
  "onboarding.css",
  "onboarding.js",
  "permissions.js",
  "screen-overlay.html",
  "translations-vi.js",
  "translations.js",
];
const read = (name) => readFileSync(join(UI, name), "utf8");
const { TRANSLATIONS } = await import(`${pathToFileURL(UI).href}translations.js`);
const { VI } = await import(`${pathToFileURL(UI).href}translations-vi.js`);

test("the page folder holds exactly the ten embedded files", () => {
  assert.deepEqual(readdirSync(UI).sort(), FILES);
  const png = readFileSync(join(UI, "app-icon.png"));
  assert.equal(png.subarray(1, 4).toString(), "PNG");
  assert.equal(png.readUInt32BE(16), 256);
  assert.equal(png.readUInt32BE(20), 256);
  assert.equal(png[24], 8, "8 bits per channel");
  assert.equal(png[25], 6, "RGBA");
});

test("the pages hold nothing that the content policy refuses", () => {
  const index = new JSDOM(read("index.html")).window.document;
  assert.equal(index.querySelectorAll("[style]").length, 0, "no inline style attributes");
  assert.equal(index.querySelectorAll("style").length, 0);
  const scripts = [...index.querySelectorAll("script")];
  assert.deepEqual(scripts.map((s) => [s.type, s.getAttribute("src"), s.textContent]), [["module", "onboarding.js", ""]]);
  for (const element of index.querySelectorAll("*")) {
    for (const attribute of element.attributes) assert.doesNotMatch(attribute.name, /^on/, `${element.tagName} ${attribute.name}`);
  }
  for (const name of FILES.filter((file) => !file.endsWith(".png"))) {
    const text = read(name);
    assert.doesNotMatch(text, /(?:url\(\s*["']?|["'`])data:/i, `${name}: no data: URLs`);
    assert.doesNotMatch(text, /\b(?:https?:)?\/\/(?!localhost)[a-z0-9.-]+\.[a-z]{2,}\//i, `${name}: nothing from outside`);
    assert.doesNotMatch(text, /__ORVANE_SCRIPT_NONCE__/, name);
    if (name.endsWith(".js")) {
      assert.doesNotMatch(text, /innerHTML|outerHTML|insertAdjacentHTML|document\.write|eval\(|new Function/, name);
    }
  }
  const overlay = read("screen-overlay.html");
  assert.equal(overlay.match(/<style nonce="__ORVANE_STYLE_NONCE__">/g)?.length, 1);
  assert.equal(overlay.match(/<script>/g)?.length, 1);
  assert.equal(read("index.html").includes("__ORVANE_STYLE_NONCE__"), false);
});

test("every text of the document that the language layer translates has a row", () => {
  const document = new JSDOM(read("index.html")).window.document;
  // Provider names, and example values that read the same in every language.
  const untranslated = new Set(["Anthropic", "OpenAI", "Google", "OpenRouter"]);
  const examples = new Set(["Acme", "you@example.com"]);
  const walker = document.createTreeWalker(document.body, 4);
  const missing = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.data.replace(/\s+/g, " ").trim();
    if (text === "" || node.parentElement.closest("#language, script")) continue;
    if (!Object.hasOwn(TRANSLATIONS, text) && !untranslated.has(text)) missing.push(text);
  }
  for (const input of document.querySelectorAll("input[placeholder]")) {
    const text = input.getAttribute("placeholder");
    if (!Object.hasOwn(TRANSLATIONS, text) && !Object.hasOwn(VI, text) && !examples.has(text)) missing.push(text);
  }
  assert.deepEqual(missing, [], "texts without a row");
  assert.equal(Object.keys(TRANSLATIONS).length, 103);
  assert.equal(Object.keys(VI).length, 32);
  for (const [key, row] of Object.entries(TRANSLATIONS)) {
    assert.deepEqual(Object.keys(row), ["pl", "de", "tr"], key);
    assert.ok(Object.values(row).every((value) => typeof value === "string" && value !== ""), key);
    assert.equal(key, key.replace(/\s+/g, " ").trim(), `${key}: normalised`);
    assert.doesNotMatch(key, /\.\.\./, `${key}: the ellipsis character`);
  }
  const vietnameseOnly = Object.keys(VI).filter((key) => !Object.hasOwn(TRANSLATIONS, key));
  assert.deepEqual(vietnameseOnly, [document.getElementById("server").getAttribute("placeholder")]);
});

// The display name is written in the sources and the translations themselves: nothing renames
// a text once it shows (lower-case "orvane" stays in identifiers and the app scheme).
test("the pages name the product by its display name alone", () => {
  for (const name of FILES.filter((file) => !file.endsWith(".png"))) {
    assert.doesNotMatch(read(name), /Orvane/, name);
  }
});

test("the screen-use frame shows the stop keys of the platform", async (t) => {
  for (const [platform, keys] of [
    ["Linux x86_64", "Ctrl+Alt+Esc"],
    ["MacIntel", "⌘⌥⎋"],
  ]) {
    await t.test(platform, () => {
      const dom = new JSDOM(read("screen-overlay.html"), {
        runScripts: "dangerously",
        beforeParse(window) {
          Object.defineProperty(window.navigator, "platform", { value: platform });
        },
      });
      const document = dom.window.document;
      assert.equal(document.getElementById("label").textContent, `Agent của bạn đang dùng màn hình này - ${keys} để dừng`);
      assert.equal(document.title, "Mirevo đang dùng màn hình này");
      assert.equal(document.documentElement.lang, "vi");
      assert.ok(document.querySelector("body > .frame"));
    });
  }
});

test("where no stop key can be had, the frame names the way to stop that exists", async (t) => {
  const item = "chọn “Lấy lại quyền điều khiển màn hình” trong menu ";
  for (const [query, way] of [
    ["?stop=tray", item + "của biểu tượng Mirevo ở khay hệ thống để dừng"],
    ["?stop=companion", item + "của Glimmet để dừng"],
    ["?stop=window", "đóng cửa sổ Mirevo để dừng"],
    ["?stop=elsewhere", "Ctrl+Alt+Esc để dừng"],
    ["?stop=toString", "Ctrl+Alt+Esc để dừng"],
  ]) {
    await t.test(query, () => {
      const dom = new JSDOM(read("screen-overlay.html"), {
        url: "orvane-app://localhost/screen-overlay.html" + query,
        runScripts: "dangerously",
        beforeParse(window) {
          Object.defineProperty(window.navigator, "platform", { value: "Linux x86_64" });
        },
      });
      assert.equal(dom.window.document.getElementById("label").textContent, `Agent của bạn đang dùng màn hình này - ${way}`);
    });
  }
});
