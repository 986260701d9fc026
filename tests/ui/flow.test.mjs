// The first-run flow of the real index.html: start sequence, server form, local set-up form and
// its progress, download progress, and failure reports.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";
import { loadPage, deferred, rejection, STATE, settle, UI } from "./harness.mjs";

const EN = { "mirevo:start-language": "en" };
const UNREACHABLE = "Không kết nối được tới https://orvane.test/. Hãy kiểm tra mạng rồi thử lại, hoặc đổi địa chỉ máy chủ.";

const visibleRecoveryNotes = (page) =>
  [...page.document.querySelectorAll("[data-recovery]")].filter((note) => !note.hidden).length;
const serverError = (page) => page.$("#server-form .error");

test("the start sequence picks the first screen from the start data", async (t) => {
  const cases = [
    { name: "nothing recorded", state: {}, notice: null, screen: "welcome", recovery: 0 },
    {
      name: "a recorded server",
      state: { deployment: "server", server_url: "https://orvane.test/" },
      notice: null,
      screen: "server",
      recovery: 0,
      field: "https://orvane.test/",
      focus: "server",
    },
    { name: "a recorded local deployment without notice", state: { deployment: "local" }, notice: null, screen: "server", recovery: 0 },
    { name: "a notice for a server", state: { deployment: "server" }, notice: UNREACHABLE, screen: "server", recovery: 2, error: UNREACHABLE },
    { name: "a notice with no deployment", state: {}, notice: UNREACHABLE, screen: "server", recovery: 2, error: UNREACHABLE },
    {
      name: "a notice for a saved local workspace",
      state: { deployment: "local" },
      notice: "Starting your saved workspace.",
      screen: "local",
      recovery: 2,
      commands: ["resume_local"],
      touched: true,
    },
    {
      name: "the local-update query beats a pending set-up and a notice",
      query: "?local=update",
      state: { deployment: "local", local_setup_pending: true },
      notice: UNREACHABLE,
      screen: "local",
      recovery: 0,
      absent: ["download_docker", "resume_local"],
      touched: true,
    },
    {
      name: "a pending runtime set-up consumes the notice",
      state: { deployment: "server", local_setup_pending: true },
      notice: UNREACHABLE,
      screen: "local",
      recovery: 0,
      commands: ["download_docker"],
      absent: ["resume_local"],
      touched: true,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await loadPage({
        query: c.query,
        storage: EN,
        answers: {
          onboarding_state: { ...STATE, ...c.state },
          startup_notice: c.notice,
          resume_local: true,
          download_docker: deferred(),
        },
      });
      assert.deepEqual(page.shown(), [c.screen]);
      assert.equal(visibleRecoveryNotes(page), c.recovery);
      assert.equal(page.$("#server").value, c.field ?? "");
      assert.equal(serverError(page).hidden, c.error === undefined);
      if (c.error) assert.equal(serverError(page).textContent, c.error);
      if (c.focus) assert.equal(page.document.activeElement.id, c.focus);
      // A page that started work of its own is no longer its untouched start screen.
      assert.equal(page.document.documentElement.hasAttribute("data-touched"), c.touched ?? false);
      for (const command of c.commands ?? []) assert.equal(page.invoked(command).length, 1, command);
      for (const command of c.absent ?? []) assert.equal(page.invoked(command).length, 0, command);
      assert.equal(page.invoked("startup_notice").length, 1);
      // Both events are registered before the start data are read.
      assert.deepEqual(
        page.listeners.map((entry) => entry.event),
        ["docker:download", "local:progress", "desktop:server-saved"],
      );
    });
  }
});

test("the person's first input marks the page as theirs", async (t) => {
  const inputs = [
    ["a key", (page) => page.$("#server").dispatchEvent(new page.window.KeyboardEvent("keydown", { key: "a", bubbles: true }))],
    ["a pointer press", (page) => page.$("#server").dispatchEvent(new page.window.Event("pointerdown", { bubbles: true }))],
    ["typed text", (page) => page.$("#server").dispatchEvent(new page.window.Event("input", { bubbles: true }))],
  ];
  for (const [name, act] of inputs) {
    await t.test(name, async () => {
      const page = await loadPage({ storage: EN, answers: { onboarding_state: { ...STATE, deployment: "server" }, startup_notice: UNREACHABLE } });
      assert.equal(page.document.documentElement.hasAttribute("data-touched"), false);
      assert.equal(page.invoked("acted_on_page").length, 0);
      act(page);
      assert.equal(page.document.documentElement.hasAttribute("data-touched"), true);
      // The native side hears of it once, so that a load it started over the page stops.
      assert.equal(page.invoked("acted_on_page").length, 1);
      act(page);
      assert.equal(page.invoked("acted_on_page").length, 1);
    });
  }
});

test("the desktop version shows as one line after its label", async () => {
  const page = await loadPage({ storage: EN });
  const hint = page.$("[data-desktop-version]");
  assert.equal(hint.textContent, "Desktop app 0.2.0");
  assert.equal(hint.firstElementChild.tagName, "SPAN");

  const none = await loadPage({ storage: EN, answers: { onboarding_state: { ...STATE, desktop_version: 2 } } });
  assert.equal(none.$("[data-desktop-version]").textContent, "");
});

test("the costly effects wait for the first frame: the page is marked painted two frames after start", async () => {
  const frames = [];
  const page = await loadPage({
    storage: EN,
    beforeStart: (window) => {
      window.requestAnimationFrame = (callback) => frames.push(callback);
    },
  });
  const painted = () => page.document.documentElement.classList.contains("painted");
  assert.equal(painted(), false);
  frames.shift()();
  assert.equal(painted(), false);
  frames.shift()();
  assert.equal(painted(), true);

  // The icon's drop shadows are the effect that waits; every filter of the sheet is behind the mark.
  const css = readFileSync(new URL("onboarding.css", pathToFileURL(UI)), "utf8").replace(/\/\*[\s\S]*?\*\//g, "");
  const rules = [...css.matchAll(/([^{}]+)\{([^{}]*)\}/g)].filter(([, , body]) => /(^|[;\s])filter\s*:/.test(body));
  assert.ok(rules.length > 0);
  for (const [, selector] of rules) assert.match(selector.trim(), /^html\.painted /);
});

// A configuration folder that cannot be written (full, read-only) refuses the start language:
// that is reported, and the page goes on to the notice that says why nothing is saved.
test("a start language that cannot be saved is reported and the start goes on to its notice", async () => {
  const refused = "Cannot write /x/server.json: Read-only file system (os error 30)";
  const notice = "The settings cannot be saved, so https://orvane.test/ is in use only until Mirevo quits: " + refused;
  const page = await loadPage({
    answers: {
      set_onboarding_language: rejection(refused),
      onboarding_state: { ...STATE, deployment: "server" },
      startup_notice: notice,
    },
  });
  assert.deepEqual(page.invoked("page_error").map((call) => call.args), [{ message: refused }]);
  assert.equal(page.listeners.length, 3);
  assert.deepEqual(page.shown(), ["server"]);
  assert.equal(serverError(page).textContent, notice);
  assert.equal(page.$("#language").value, "vi");
});

test("a failing start step is reported and leaves the welcome screen of the markup", async (t) => {
  await t.test("an event registration", async () => {
    const page = await loadPage({ answers: { "listen:local:progress": rejection("event.listen not allowed") } });
    assert.deepEqual(page.invoked("page_error").map((call) => call.args.message), ["event.listen not allowed"]);
    assert.equal(page.invoked("onboarding_state").length, 0);
  });
  await t.test("a start command", async () => {
    const page = await loadPage({
      answers: { onboarding_state: { ...STATE, deployment: "server" }, startup_notice: rejection("boom") },
    });
    assert.deepEqual(page.invoked("page_error").map((call) => call.args.message), ["boom"]);
    assert.deepEqual(page.shown(), ["welcome"]);
  });
});

test("uncaught errors and rejections of the page go to page_error", async () => {
  const page = await loadPage({ storage: EN });
  page.window.dispatchEvent(new page.window.ErrorEvent("error", { message: "Uncaught TypeError: x is undefined" }));
  const rejected = new page.window.Event("unhandledrejection");
  rejected.reason = new Error("lost");
  page.window.dispatchEvent(rejected);
  await settle();
  assert.deepEqual(page.invoked("page_error").map((call) => call.args.message), [
    "Uncaught TypeError: x is undefined",
    "Error: lost",
  ]);
});

test("connect: a success leaves the button busy until the page is replaced", async () => {
  const page = await loadPage({ storage: EN, answers: { connect: null } });
  page.click(page.$('[data-screen="welcome"] [data-go="server"]'));
  assert.deepEqual(page.shown(), ["server"]);
  page.$("#server").value = "  orvane.test/invitations/abc  ";
  page.$("#server-form").requestSubmit();
  await settle();
  assert.deepEqual(page.invoked("connect").map((call) => call.args), [{ url: "  orvane.test/invitations/abc  " }]);
  const button = page.$("#server-form .primary");
  assert.equal(button.disabled, true);
  assert.equal(button.dataset.busy, "true");
  assert.equal(button.textContent, "Connecting…");
  assert.equal(serverError(page).hidden, true);
});

test("connect: a rejection shows the native sentence and restores the button", async () => {
  const answer = deferred();
  const page = await loadPage({ storage: EN, answers: { connect: () => answer.promise } });
  page.click(page.$('[data-screen="welcome"] [data-go="server"]'));
  page.$("#server-form").requestSubmit();
  await settle();
  const button = page.$("#server-form .primary");
  assert.equal(button.textContent, "Connecting…");
  answer.reject("Hãy nhập địa chỉ máy chủ HTTPS hoặc một liên kết mời hợp lệ.");
  await settle();
  assert.equal(serverError(page).hidden, false);
  assert.equal(serverError(page).textContent, "Hãy nhập địa chỉ máy chủ HTTPS hoặc một liên kết mời hợp lệ.");
  assert.equal(button.disabled, false);
  assert.equal(button.hasAttribute("data-busy"), false);
  assert.equal(button.textContent, "Connect");

  // Sending again first hides the previous sentence.
  page.$("#server-form").requestSubmit();
  assert.equal(serverError(page).hidden, true);
  assert.deepEqual(page.invoked("connect").map((call) => call.args), [{ url: "" }, { url: "" }]);
});

test("connect: moving on while it waits drops it at once, and its answer is not shown", async (t) => {
  const moves = [
    ["Back", (page) => page.click(page.$('#server-form [data-go="welcome"]')), "welcome"],
    ["an edit of the address", (page) => {
      page.$("#server").value += "/team";
      page.$("#server").dispatchEvent(new page.window.Event("input", { bubbles: true }));
    }, "server"],
  ];
  for (const [name, move, screen] of moves) {
    await t.test(name, async () => {
      const answers = [deferred(), deferred()];
      let round = 0;
      const page = await loadPage({ storage: EN, answers: { connect: () => answers[round++].promise } });
      page.click(page.$('[data-screen="welcome"] [data-go="server"]'));
      page.$("#server").value = "http://127.0.0.1:8790";
      page.$("#server-form").requestSubmit();
      await settle();
      const button = page.$("#server-form .primary");
      assert.equal(button.textContent, "Connecting…");
      const told = page.invoked("acted_on_page").length;

      move(page);
      assert.deepEqual(page.shown(), [screen]);
      assert.equal(button.disabled, false);
      assert.equal(button.hasAttribute("data-busy"), false);
      assert.equal(button.textContent, "Connect");
      assert.ok(page.invoked("acted_on_page").length > told, "the native side drops the waiting Connect");

      // The dropped Connect's answer comes later and changes nothing.
      answers[0].reject("Connecting was given up: the page moved on.");
      await settle();
      assert.equal(serverError(page).hidden, true);
      assert.equal(button.textContent, "Connect");

      // A new Connect is the page's again.
      page.click(page.$('[data-screen="welcome"] [data-go="server"]'));
      page.$("#server-form").requestSubmit();
      await settle();
      assert.equal(button.textContent, "Connecting…");
      answers[1].reject(UNREACHABLE);
      await settle();
      assert.equal(serverError(page).textContent, UNREACHABLE);
      assert.equal(button.textContent, "Connect");
    });
  }
});

// A Connect dropped after its switch began still saves its server: the native side says which,
// and the page shows it in its language, whatever screen the person moved to.
test("connect: a server saved after the person moved on shows once, in the page's language", async (t) => {
  const cases = [
    ["English", EN, "Your saved server is now: http://127.0.0.1:8790/"],
    ["German", { "mirevo:start-language": "de" }, "Ihr gespeicherter Server ist jetzt: http://127.0.0.1:8790/"],
    ["Vietnamese", {}, "Máy chủ đã lưu của bạn giờ là: http://127.0.0.1:8790/"],
  ];
  for (const [name, storage, shown] of cases) {
    await t.test(name, async () => {
      const page = await loadPage({ storage, answers: { connect: deferred() } });
      const note = page.$("[data-saved-server]");
      assert.equal(note.hidden, true);
      page.click(page.$('[data-screen="welcome"] [data-go="server"]'));
      page.$("#server").value = "http://127.0.0.1:8790";
      page.$("#server-form").requestSubmit();
      await settle();
      page.click(page.$('#server-form [data-go="welcome"]'));
      assert.deepEqual(page.shown(), ["welcome"]);

      page.emit("desktop:server-saved", "http://127.0.0.1:8790/");
      await settle();
      assert.deepEqual(page.shown(), ["welcome"]);
      assert.equal(note.hidden, false);
      assert.equal(page.text("[data-saved-server]"), shown);
      assert.equal(note.getAttribute("role"), "status");
      // Anything but an address shows nothing new.
      page.emit("desktop:server-saved", null);
      await settle();
      assert.equal(page.text("[data-saved-server]"), shown);
    });
  }
});

function fillLocalForm(page, values) {
  const form = page.$("#local-form");
  for (const [name, value] of Object.entries(values)) form.elements.namedItem(name).value = value;
  return form;
}

const stepMarks = (page) =>
  Object.fromEntries([...page.document.querySelectorAll("[data-step]")].map((item) => [item.dataset.step, item.dataset.state]));

test("the local form sends the owner record and follows the set-up steps", async () => {
  const setUp = [deferred(), deferred()];
  let round = 0;
  const page = await loadPage({
    query: "?local=update",
    storage: EN,
    answers: { set_up_local: () => setUp[round++].promise },
  });
  await settle();
  page.click(page.$('[data-action="create"]'));
  assert.equal(page.$('[data-screen="local"]').dataset.view, "create");
  const form = fillLocalForm(page, {
    "instance-name": "Work ",
    email: "ana@example.com",
    password: "correct horse",
  });
  form.elements.namedItem("provider").value = "openrouter";
  page.click(page.$('#local-form [type="submit"]'));
  await settle();

  const [call] = page.invoked("set_up_local");
  assert.deepEqual(Object.keys(call.args.owner), [
    "instance_name",
    "instance_id",
    "organization",
    "email",
    "password",
    "provider",
    "api_key",
  ]);
  assert.deepEqual(call.args.owner, {
    instance_name: "Work ",
    instance_id: null,
    organization: "Work ",
    email: "ana@example.com",
    password: "correct horse",
    provider: "openrouter",
    api_key: null,
  });
  assert.deepEqual(page.shown(), ["progress"]);
  assert.equal(page.document.body.classList.contains("busy"), true);
  assert.deepEqual(stepMarks(page), { files: "active", download: "", start: "", owner: "" });

  page.emit("local:progress", { step: "files", detail: null, instance_id: "inst-7" });
  assert.equal(form.elements.namedItem("instance-id").value, "inst-7");
  page.emit("local:progress", { step: "download", detail: "Retry", instance_id: null });
  await settle();
  assert.deepEqual(stepMarks(page), { files: "done", download: "active", start: "", owner: "" });
  const detail = page.$("[data-progress-detail]");
  assert.equal(detail.hidden, false);
  assert.equal(detail.textContent, "Retry", "the progress detail is never translated");
  assert.equal(form.elements.namedItem("instance-id").value, "inst-7");
  page.emit("local:progress", { step: "start", instance_id: null });
  assert.equal(detail.hidden, true);
  assert.equal(detail.textContent, "");

  setUp[0].reject("Could not start the workspace. Check the runtime.");
  await settle();
  assert.deepEqual(stepMarks(page), { files: "done", download: "done", start: "failed", owner: "" });
  const error = page.$('[data-screen="progress"] .error');
  assert.equal(error.hidden, false);
  assert.equal(error.textContent, "Could not start the workspace. Check the runtime.");
  assert.equal(page.$("[data-progress-actions]").hidden, false);

  // Retry sends the form again and continues the instance that the "files" event named.
  page.click(page.$("[data-retry-setup]"));
  await settle();
  assert.equal(page.invoked("set_up_local").length, 2);
  assert.equal(page.invoked("set_up_local")[1].args.owner.instance_id, "inst-7");
  assert.equal(error.hidden, true);
  assert.equal(page.$("[data-progress-actions]").hidden, true);
  assert.deepEqual(stepMarks(page), { files: "active", download: "", start: "", owner: "" });

  page.emit("local:progress", { step: "done", detail: null, instance_id: null });
  setUp[1].reject("This instance is already installed. Connect to it instead.");
  await settle();
  assert.deepEqual(stepMarks(page), { files: "done", download: "done", start: "done", owner: "done" });

  page.emit("local:progress", { step: "backup", detail: null, instance_id: null });
  assert.deepEqual(stepMarks(page), { files: "", download: "", start: "", owner: "" });

  // Back returns to the local screen, which checks again.
  page.click(page.$('[data-progress-actions] [data-go="local"]'));
  assert.deepEqual(page.shown(), ["local"]);
  assert.equal(page.document.body.classList.contains("busy"), false);
});

test("the local form keeps an explicit organization and API key and stops when invalid", async () => {
  const page = await loadPage({ query: "?local=update", storage: EN, answers: { set_up_local: deferred() } });
  page.click(page.$('[data-action="create"]'));
  const form = fillLocalForm(page, { "instance-name": "Home", email: "", password: "12345678" });
  form.requestSubmit();
  await settle();
  assert.equal(page.invoked("set_up_local").length, 0, "an empty e-mail never reaches the native side");

  fillLocalForm(page, { email: "a@b.test", organization: "Acme", "api-key": "sk-1" });
  form.requestSubmit();
  await settle();
  const { owner } = page.invoked("set_up_local")[0].args;
  assert.equal(owner.organization, "Acme");
  assert.equal(owner.api_key, "sk-1");
  assert.equal(owner.provider, "anthropic");
});

test("runtime download progress is written into the local status line", async () => {
  const page = await loadPage({ query: "?local=update", storage: EN });
  const message = page.$("[data-local-message]");
  const cases = [
    [{ received: 52428800, total: null }, "Preparing Mirevo… 50 MB"],
    [{ received: 1, total: 3 }, "Preparing Mirevo… 33%"],
    [{ received: 500, total: 100 }, "Preparing Mirevo… 100%"],
    [{ received: 0, total: 0 }, "Preparing Mirevo… 0 MB"],
    [{ message: "Installing local runtime… Approve any system installation prompts." }, "Installing local runtime… Approve any system installation prompts."],
    [{}, "Installing local runtime… Approve any system installation prompts."],
    [{ received: "12" }, "Installing local runtime… Approve any system installation prompts."],
  ];
  for (const [payload, shown] of cases) {
    page.emit("docker:download", payload);
    await settle(1);
    assert.equal(message.textContent, shown, JSON.stringify(payload));
  }
  await page.choose("de");
  page.emit("docker:download", { received: 2, total: 4 });
  await settle(1);
  assert.equal(message.textContent, "Mirevo wird vorbereitet… 50%");
});

test("native text with markup in it is shown as text", async () => {
  const name = '<img src=x onerror="window.__pwned = 1">';
  const page = await loadPage({
    query: "?local=update",
    storage: EN,
    answers: {
      local_status: "running",
      local_instances: [{ id: "a", name, url: "http://127.0.0.1:3101/", installed: true, running: true, version: null, version_error: name, target_version: "1.90.1", can_update: true }],
      connect: rejection(name),
    },
  });
  await settle();
  assert.equal(page.$(".instance-row strong").textContent, name);
  assert.equal(page.$(".instance-row .error").textContent, name);
  assert.equal(page.document.querySelectorAll("img").length, 1, "only the app icon");
  page.click(page.$('[data-action="use"]').closest("section").querySelector('[data-go="server"]'));
  page.$("#server-form").requestSubmit();
  await settle();
  assert.equal(serverError(page).textContent, name);
  assert.equal(page.document.querySelectorAll("img").length, 1);
  assert.equal(page.window.__pwned, undefined);
});
