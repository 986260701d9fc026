// The permissions screen module, bound to the real page's permissions section.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pathToFileURL } from "node:url";
import { loadPage, settle, UI } from "./harness.mjs";

async function bind(answers) {
  const page = await loadPage({ storage: { "mirevo:start-language": "en" } });
  const { permissionStep } = await import(`${pathToFileURL(UI).href}permissions.js?page=perm`);
  const calls = [];
  let unsupported = 0;
  const invoke = (command, args) => {
    calls.push({ command, args });
    const answer = answers[command];
    return answer instanceof Error ? Promise.reject(answer.message) : Promise.resolve(answer);
  };
  const root = page.screen("permissions");
  const refresh = permissionStep(root, invoke, () => (unsupported += 1));
  const rows = Object.fromEntries(
    [...root.querySelectorAll("[data-permission]")].map((row) => [
      row.dataset.permission,
      { status: row.querySelector("[data-permission-status]"), button: row.querySelector("button") },
    ]),
  );
  return { page, root, refresh, rows, calls, error: root.querySelector(".error"), unsupported: () => unsupported };
}

const status = (fields) => ({ supported: true, screen_capture: false, accessibility: false, microphone: false, ...fields });
const view = (rows) =>
  Object.fromEntries(
    Object.entries(rows).map(([key, row]) => [key, [row.status.textContent, row.button.textContent, row.button.disabled]]),
  );

test("the rows show each permission's state", async () => {
  const cases = [
    [
      status({ screen_capture: true, accessibility: true, microphone: true }),
      {
        screen_capture: ["Allowed", "Allowed", true],
        accessibility: ["Allowed", "Allowed", true],
        microphone: ["Allowed", "Allowed", true],
      },
    ],
    [
      status({ microphone: true }),
      {
        screen_capture: ["Not enabled", "Open settings", false],
        accessibility: ["Not enabled", "Open settings", false],
        microphone: ["Allowed", "Allowed", true],
      },
    ],
    [
      status({}),
      {
        screen_capture: ["Not enabled", "Open settings", false],
        accessibility: ["Not enabled", "Open settings", false],
        microphone: ["Not enabled", "Allow", false],
      },
    ],
  ];
  for (const [answer, expected] of cases) {
    const screen = await bind({ onboarding_permissions: answer });
    await screen.refresh();
    assert.deepEqual(view(screen.rows), expected);
    assert.equal(screen.error.hidden, true);
  }
});

test("an unreadable answer shows the check's error and changes nothing", async () => {
  for (const answer of [null, { supported: true, screen_capture: false, accessibility: false }, status({ accessibility: "true" })]) {
    const screen = await bind({ onboarding_permissions: answer });
    await screen.refresh();
    assert.equal(screen.error.hidden, false);
    assert.equal(screen.error.textContent, "Error: The app could not read the system permission status.");
    assert.equal(screen.rows.microphone.status.textContent, "Checking…");
  }
});

test("an unsupported platform hands over on every read and request", async () => {
  const unsupported = { supported: false, screen_capture: false, accessibility: false, microphone: false };
  const screen = await bind({ onboarding_permissions: unsupported, request_onboarding_permission: unsupported });
  await screen.refresh();
  screen.page.click(screen.rows.accessibility.button);
  await settle();
  assert.equal(screen.unsupported(), 2);
  assert.equal(screen.rows.accessibility.status.textContent, "Checking…");
  assert.deepEqual(screen.calls.at(-1), { command: "request_onboarding_permission", args: { permission: "accessibility" } });
});

test("a rejected request shows the sentence and frees the button", async () => {
  const screen = await bind({ request_onboarding_permission: new Error("Unknown permission") });
  screen.page.click(screen.rows.microphone.button);
  assert.equal(screen.rows.microphone.button.disabled, true);
  await settle();
  assert.equal(screen.error.textContent, "Unknown permission");
  assert.equal(screen.error.hidden, false);
  assert.equal(screen.rows.microphone.button.disabled, false);
});

test("the flow leaves the permissions screen for the server screen on this platform", async () => {
  const page = await loadPage({ storage: { "mirevo:start-language": "en" } });
  page.screen("welcome").hidden = true;
  page.screen("permissions").hidden = false;
  page.window.dispatchEvent(new page.window.Event("focus"));
  await settle();
  assert.deepEqual(page.shown(), ["server"]);
  assert.equal(page.invoked("onboarding_permissions").length, 1);
});
