// The local workspace screen inside the real first-run page: status views, the instance list,
// staleness of checks, connecting, updating, preparing the runtime and resuming.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPage, deferred, rejection, queue, STATE, settle } from "./harness.mjs";

const EN = { "mirevo:start-language": "en" };

function openLocal(answers = {}, options = {}) {
  return loadPage({ query: "?local=update", storage: EN, answers, ...options });
}

const card = (page) => page.$("[data-local-instance]");
const visibleActions = (page) =>
  [...page.document.querySelectorAll("[data-local-actions] [data-action]")]
    .filter((button) => !button.hidden)
    .map((button) => button.dataset.action);
const primaryAction = (page) => page.$("[data-local-actions] [data-action].primary:not([hidden])")?.dataset.action;
const listError = (page) => page.$("[data-instance-error]");

const instance = (fields = {}) => ({
  id: "i1",
  name: "Work",
  url: "http://127.0.0.1:3101/",
  installed: true,
  running: true,
  version: "1.90.0",
  version_error: null,
  target_version: "1.90.1",
  can_update: true,
  ...fields,
});

test("each runtime status shows its view and actions", async (t) => {
  const cases = [
    ["running", "Your local workspace is ready", ["create", "use"], "use"],
    ["ready", "Ready to create your workspace", ["create"], "create"],
    ["no_docker", "Prepare this computer", ["docker"], "docker"],
    ["docker_stopped", "Start your local workspace", ["open-docker"], "open-docker"],
  ];
  for (const [status, title, actions, primary] of cases) {
    await t.test(status, async () => {
      const page = await openLocal({ local_status: status });
      assert.equal(card(page).dataset.state, status);
      assert.equal(card(page).getAttribute("aria-busy"), "false");
      assert.equal(page.text("[data-local-title]"), title);
      assert.deepEqual(visibleActions(page), actions);
      assert.equal(primaryAction(page), primary);
      assert.equal(page.$('[data-local-actions] [data-go="server"]').hidden, false);
    });
  }
});

test("a status the screen cannot read, or a rejected one, leaves only Check again", async (t) => {
  const cases = [
    ["an unknown name", "stopped", "Error: The app could not read this computer's status."],
    ["a name in an array", ["running"], "Error: The app could not read this computer's status."],
    ["a rejection", rejection("Cannot check the local runtime: no engine"), "Cannot check the local runtime: no engine"],
  ];
  for (const [name, answer, message] of cases) {
    await t.test(name, async () => {
      const page = await openLocal({ local_status: answer });
      assert.equal(card(page).dataset.state, "error");
      assert.equal(page.text("[data-local-title]"), "Could not check this computer");
      assert.equal(page.$("[data-local-message]").textContent, message);
      assert.deepEqual(visibleActions(page), ["check"]);
      assert.equal(primaryAction(page), "check");
    });
  }
});

test("instance rows show state, versions and the offered buttons", async (t) => {
  const cases = [
    {
      name: "running, older release",
      fields: {},
      hint: "http://127.0.0.1:3101/ · Running",
      connect: "Connect",
      versions: "Workspace 1.90.0 · Update target 1.90.1",
      update: "Update local workspace",
    },
    {
      name: "stopped at the target release",
      fields: { running: false, version: "1.90.1" },
      hint: "http://127.0.0.1:3101/ · Stopped",
      connect: "Start and connect",
      versions: "Workspace 1.90.1 · Update target 1.90.1",
      update: "Reapply workspace update",
    },
    {
      name: "unknown release",
      fields: { version: null },
      hint: "http://127.0.0.1:3101/ · Running",
      connect: "Connect",
      versions: "Workspace version unavailable; target 1.90.1",
      update: "Update local workspace",
    },
    {
      name: "no target release",
      fields: { target_version: undefined, can_update: true },
      hint: "http://127.0.0.1:3101/ · Running",
      connect: "Connect",
    },
    {
      name: "newer release than the target",
      fields: { version: "2.0.0", can_update: false, version_error: "Cannot read .env: denied" },
      hint: "http://127.0.0.1:3101/ · Running",
      connect: "Connect",
      versions: "Workspace 2.0.0 · Update target 1.90.1",
      error: "Cannot read .env: denied",
    },
    {
      name: "unfinished set-up",
      fields: { installed: false, running: false, version: null, can_update: false },
      hint: "http://127.0.0.1:3101/ · Setup unfinished",
      connect: "Finish setup",
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const fields = { ...c.fields };
      const record = instance(fields);
      if (Object.hasOwn(fields, "target_version") && fields.target_version === undefined) delete record.target_version;
      const page = await openLocal({ local_status: "running", local_instances: [record] });
      const row = page.$(".instance-row");
      assert.equal(page.$("[data-instance-list]").hidden, false);
      assert.equal(row.querySelector("strong").textContent, "Work");
      assert.equal(row.querySelector("p").textContent, c.hint);
      assert.equal(row.querySelector("[data-instance]").textContent, c.connect);
      assert.equal(row.querySelector(".instance-versions")?.textContent, c.versions);
      assert.equal(row.querySelector("[data-update-instance]")?.textContent, c.update);
      assert.equal(row.querySelector(".error")?.textContent, c.error);
    });
  }
});

test("the instance list in German translates only the marked labels", async () => {
  const page = await openLocal(
    { local_status: "running", local_instances: [instance({ name: "Workspace" })] },
    { storage: { "mirevo:start-language": "de" } },
  );
  const row = page.$(".instance-row");
  assert.equal(row.querySelector("strong").textContent, "Workspace", "an instance name is data");
  assert.equal(row.querySelector("p").textContent, "http://127.0.0.1:3101/ · Running");
  assert.equal(row.querySelector("[data-instance]").textContent, "Connect");
  assert.equal(row.querySelector(".instance-versions").textContent, "Arbeitsbereich 1.90.0 · Zielversion 1.90.1");
  assert.equal(row.querySelector("[data-update-instance]").textContent, "Lokalen Arbeitsbereich aktualisieren");
});

test("an empty list is hidden; a malformed one keeps the rows already shown", async () => {
  const page = await openLocal({
    local_status: "ready",
    local_instances: queue([instance()], [instance(), { id: 1 }], rejection("Cannot read local-instances.json: denied"), []),
  });
  assert.equal(page.document.querySelectorAll(".instance-row").length, 1);

  page.click(page.$('[data-action="check"]').closest("[data-local-actions]").querySelector('[data-action="create"]'));
  page.click(page.$('[data-action="cancel-create"]'));
  assert.equal(page.$('[data-screen="local"]').dataset.view, "overview");

  for (const expected of ["Error: The app could not read its local instances.", "Cannot read local-instances.json: denied"]) {
    page.$('[data-action="check"]').hidden = false;
    page.click(page.$('[data-action="check"]'));
    await settle();
    assert.equal(listError(page).hidden, false);
    assert.equal(listError(page).textContent, expected);
    assert.equal(page.document.querySelectorAll(".instance-row").length, 1);
    assert.equal(card(page).dataset.state, "ready", "the status view still applies");
  }

  page.click(page.$('[data-action="check"]'));
  await settle();
  assert.equal(page.$("[data-instance-list]").hidden, true);
  assert.equal(listError(page).hidden, true);
});

test("answers of a stale check change nothing", async (t) => {
  await t.test("another screen shown meanwhile", async () => {
    const status = deferred();
    const page = await openLocal({ local_status: () => status.promise });
    assert.equal(card(page).getAttribute("aria-busy"), "true");
    page.click(page.$('[data-local-actions] [data-go="server"]'));
    status.resolve("running");
    await settle();
    assert.equal(card(page).dataset.state, "checking");
    assert.equal(page.text("[data-local-title]"), "Checking this computer");
    assert.equal(page.invoked("local_instances").length, 0);
    assert.equal(card(page).getAttribute("aria-busy"), "false", "the current check still clears the busy mark");
  });

  await t.test("a newer check started meanwhile", async () => {
    const first = deferred();
    const instances = deferred();
    const page = await openLocal({
      local_status: queue(() => first.promise, "no_docker"),
      local_instances: queue(() => instances.promise, []),
    });
    page.$('[data-action="check"]').hidden = false;
    page.click(page.$('[data-action="check"]'));
    await settle();
    assert.equal(card(page).dataset.state, "no_docker");
    first.resolve("running");
    await settle();
    assert.equal(card(page).dataset.state, "no_docker");
    assert.equal(page.invoked("local_instances").length, 1);
  });

  await t.test("a list answer that arrives after a newer check", async () => {
    const slowList = deferred();
    const page = await openLocal({
      local_status: "ready",
      local_instances: queue(() => slowList.promise, []),
    });
    page.$('[data-action="check"]').hidden = false;
    page.click(page.$('[data-action="check"]'));
    await settle();
    slowList.resolve([instance()]);
    await settle();
    assert.equal(page.document.querySelectorAll(".instance-row").length, 0);
  });

  await t.test("a resume makes the check of showing the screen stale", async () => {
    const status = deferred();
    const resumed = deferred();
    const page = await loadPage({
      storage: EN,
      answers: {
        onboarding_state: { ...STATE, deployment: "local" },
        startup_notice: "Starting your saved workspace.",
        local_status: queue(() => status.promise, "ready"),
        resume_local: () => resumed.promise,
      },
    });
    assert.equal(page.text("[data-local-title]"), "Starting Mirevo");
    status.resolve("running");
    await settle();
    assert.equal(page.text("[data-local-title]"), "Starting Mirevo");
    assert.equal(card(page).getAttribute("aria-busy"), "true");
    resumed.resolve(true);
    await settle();
    assert.equal(page.text("[data-local-title]"), "Starting Mirevo");
  });
});

test("Finish setup opens the form for that instance without connecting", async () => {
  const page = await openLocal({
    local_status: "ready",
    local_instances: [instance({ id: "half", name: "Half done", installed: false, running: false })],
  });
  page.click(page.$('[data-instance="half"]'));
  assert.equal(page.$('[data-screen="local"]').dataset.view, "create");
  assert.equal(page.$("[data-local-heading]").textContent, "Finish setting up your instance");
  assert.equal(page.$("#instance-id").value, "half");
  assert.equal(page.$("#instance-name").value, "Half done");
  assert.equal(page.document.activeElement.id, "instance-name");
  assert.equal(page.invoked("use_local").length, 0);

  // New instance clears what Finish setup filled in.
  page.click(page.$('[data-action="cancel-create"]'));
  assert.equal(page.document.activeElement, page.$('[data-action="create"]'));
  page.click(page.$('[data-action="create"]'));
  assert.equal(page.$("[data-local-heading]").textContent, "Create a local instance");
  assert.equal(page.$("#instance-id").value, "");
  assert.equal(page.$("#instance-name").value, "");
});

test("connecting to a listed instance, and its failure", async () => {
  const use = deferred();
  const page = await openLocal({ local_status: "running", local_instances: [instance()], use_local: () => use.promise });
  const button = page.$('[data-instance="i1"]');
  page.click(button);
  assert.equal(page.$('[data-screen="local"]').hasAttribute("inert"), true);
  assert.equal(button.disabled, true);
  assert.equal(button.textContent, "Connecting…");
  page.click(page.$('[data-update-instance="i1"]'));
  page.click(button);
  assert.deepEqual(page.invoked("use_local").map((call) => call.args), [{ instanceId: "i1" }]);
  assert.equal(page.invoked("update_local").length, 0, "no update while connecting");

  use.reject("Finish setting up this instance first.");
  await settle();
  assert.equal(listError(page).textContent, "Finish setting up this instance first.");
  assert.equal(page.$('[data-screen="local"]').hasAttribute("inert"), false);
  assert.equal(button.disabled, false);
  assert.equal(button.textContent, "Retry connection");
});

test("Connect and continue shows the native sentence in the card on failure", async () => {
  const page = await openLocal({
    local_status: "running",
    use_local: rejection("http://localhost:3000/ does not answer like a Mirevo server."),
  });
  const button = page.$('[data-action="use"]');
  page.click(button);
  assert.equal(button.dataset.busy, "true");
  assert.equal(button.textContent, "Connecting…");
  assert.equal(page.$('[data-local-actions] [data-go="server"]').disabled, true);
  await settle();
  assert.deepEqual(page.invoked("use_local").map((call) => call.args), [{}]);
  assert.equal(page.$("[data-local-message]").textContent, "http://localhost:3000/ does not answer like a Mirevo server.");
  assert.equal(button.hasAttribute("data-busy"), false);
  assert.equal(button.textContent, "Connect and continue");
  assert.equal(button.disabled, false);
  assert.equal(page.$('[data-local-actions] [data-go="server"]').disabled, false);
  assert.equal(card(page).getAttribute("aria-busy"), "false");
});

test("updating a listed instance", async (t) => {
  const cases = [
    ["accepted", true, "Workspace updated. Connect to continue.", null],
    ["declined", false, "Workspace update cancelled.", null],
    ["an unreadable answer", null, "Workspace update failed. Resolve the error and retry.", "Error: The app could not read the update result."],
    [
      "a rejection",
      rejection("Another local instance operation is still running."),
      "Workspace update failed. Resolve the error and retry.",
      "Another local instance operation is still running.",
    ],
  ];
  for (const [name, answer, status, error] of cases) {
    await t.test(name, async () => {
      const update = deferred();
      const page = await openLocal({ local_status: "running", local_instances: [instance()], update_local: () => update.promise });
      page.emit("local:progress", { step: "download", detail: null, instance_id: null });
      assert.equal(page.$("[data-local-update-status]").textContent, "", "no update is running yet");

      page.click(page.$('[data-update-instance="i1"]'));
      assert.equal(page.$("[data-local-update-progress]").hidden, false);
      assert.equal(page.$("[data-local-update-status]").textContent, "Waiting for update confirmation…");
      assert.ok([...page.screen("local").querySelectorAll("button")].every((button) => button.disabled));
      page.$('[data-action="check"]').click();
      assert.equal(page.invoked("local_status").length, 1, "checks wait while an update runs");

      for (const [step, line] of [
        ["download", "Downloading workspace images…"],
        ["owner", "Downloading workspace images…"],
        ["backup", "Backing up the database, files and keys…"],
        ["restart", "Restarting the workspace and checking health…"],
      ]) {
        page.emit("local:progress", { step, detail: null, instance_id: null });
        assert.equal(page.$("[data-local-update-status]").textContent, line);
      }

      if (answer && Object.hasOwn(answer, "rejection")) update.reject(answer.rejection);
      else update.resolve(answer);
      await settle();
      assert.deepEqual(page.invoked("update_local").map((call) => call.args), [{ instanceId: "i1" }]);
      assert.equal(page.$("[data-local-update-status]").textContent, status);
      assert.equal(page.$("[data-local-update-progress]").hidden, true);
      assert.equal(listError(page).hidden, error === null);
      if (error) assert.equal(listError(page).textContent, error);
      assert.equal(page.invoked("local_instances").length, typeof answer === "boolean" ? 2 : 1);
      assert.ok([...page.screen("local").querySelectorAll("button")].every((button) => !button.disabled));
      assert.equal(page.document.activeElement, page.$('[data-update-instance="i1"]'));
    });
  }
});

test("preparing the runtime", async (t) => {
  await t.test("success with no instances opens the form", async () => {
    const download = deferred();
    const page = await openLocal({ local_status: queue("no_docker", "ready"), download_docker: () => download.promise });
    page.click(page.$('[data-action="docker"]'));
    assert.equal(page.text("[data-local-title]"), "Preparing this computer");
    assert.deepEqual(visibleActions(page), []);
    page.emit("docker:download", { received: 1048576 * 3, total: null });
    await settle(1);
    assert.equal(page.$("[data-local-message]").textContent, "Preparing Mirevo… 3 MB");
    page.click(page.$('[data-action="docker"]'));
    download.resolve(null);
    await settle();
    assert.equal(page.invoked("download_docker").length, 1);
    assert.equal(page.$('[data-screen="local"]').dataset.view, "create");
    assert.equal(page.$("[data-local-heading]").textContent, "Create a local instance");
  });

  await t.test("a runtime still missing after the installer", async () => {
    const page = await openLocal({ local_status: "no_docker", download_docker: null });
    page.click(page.$('[data-action="docker"]'));
    await settle();
    assert.equal(page.$("[data-local-message]").textContent, "Complete the runtime installation, then choose Check again to continue.");
    assert.deepEqual(visibleActions(page), ["docker", "check"]);
    assert.equal(primaryAction(page), "docker");
  });

  await t.test("a failure is shown and reported", async () => {
    const sentence = "Restart your computer and reopen Mirevo. Setup will continue automatically.";
    const page = await openLocal({ local_status: "docker_stopped", open_docker: rejection(sentence) });
    page.click(page.$('[data-action="open-docker"]'));
    await settle();
    assert.equal(page.text("[data-local-title]"), "Setup needs your attention");
    assert.equal(page.$("[data-local-message]").textContent, sentence);
    assert.deepEqual(visibleActions(page), ["docker", "open-docker", "check"]);
    assert.equal(primaryAction(page), "docker");
    assert.deepEqual(page.invoked("page_error").map((call) => call.args.message), [sentence]);
    assert.equal(card(page).getAttribute("aria-busy"), "false");
  });

  await t.test("a failed preparation is not covered by the check of showing the screen", async () => {
    const status = deferred();
    const sentence = "The runtime package could not be verified.";
    const page = await loadPage({
      storage: EN,
      answers: {
        onboarding_state: { ...STATE, local_setup_pending: true },
        local_status: queue(status, "no_docker"),
        download_docker: rejection(sentence),
      },
    });
    assert.equal(page.text("[data-local-title]"), "Setup needs your attention");
    status.resolve("ready");
    await settle();
    assert.equal(page.text("[data-local-title]"), "Setup needs your attention");
    assert.equal(page.$("[data-local-message]").textContent, sentence);
    assert.deepEqual(visibleActions(page), ["docker", "check"]);
    assert.equal(card(page).getAttribute("aria-busy"), "false");
    assert.deepEqual(page.invoked("page_error").map((call) => call.args.message), [sentence]);
    assert.deepEqual(page.invoked("local_instances"), [], "the dropped check reads no list");
  });

  await t.test("a pending set-up lets the check of showing the screen apply", async () => {
    const download = deferred();
    const page = await loadPage({
      storage: EN,
      answers: {
        onboarding_state: { ...STATE, local_setup_pending: true },
        local_status: queue("no_docker", "ready"),
        local_instances: queue([], [instance()]),
        download_docker: () => download.promise,
      },
    });
    assert.equal(page.text("[data-local-title]"), "Prepare this computer");
    assert.equal(card(page).getAttribute("aria-busy"), "false");
    download.resolve(null);
    await settle();
    assert.equal(card(page).dataset.state, "ready");
    assert.equal(page.$('[data-screen="local"]').dataset.view, "overview", "an instance exists, so no form");
  });
});

test("resuming the saved workspace", async (t) => {
  const start = (resume, notice = "Starting your saved workspace.") =>
    loadPage({
      storage: EN,
      answers: {
        onboarding_state: { ...STATE, deployment: "local", server_url: "http://127.0.0.1:3101/" },
        startup_notice: notice,
        local_status: "docker_stopped",
        resume_local: resume,
      },
    });

  await t.test("nothing to resume: a plain check", async () => {
    const page = await start(false);
    assert.equal(card(page).dataset.state, "docker_stopped");
    assert.equal(page.text("[data-local-title]"), "Start your local workspace");
    assert.equal(listError(page).hidden, true);
    assert.equal(page.$("#server-form .error").hidden, true);
  });

  await t.test("nothing to resume after a start-up failure: the notice is still shown", async () => {
    const notice = "Không kết nối được tới http://127.0.0.1:3101/. Hãy kiểm tra mạng rồi thử lại, hoặc đổi địa chỉ máy chủ.";
    const page = await start(false, notice);
    assert.equal(card(page).dataset.state, "docker_stopped");
    assert.equal(listError(page).hidden, false);
    assert.equal(listError(page).textContent, notice);
    assert.equal(page.$("#server-form .error").hidden, true);
  });

  await t.test("an answer that is no boolean", async () => {
    const page = await start("yes");
    assert.equal(page.text("[data-local-title]"), "Your workspace could not start");
    assert.equal(page.$("[data-local-message]").textContent, "Error: The app could not read its workspace startup result.");
    assert.equal(card(page).dataset.state, "docker_stopped");
    assert.deepEqual(visibleActions(page), ["open-docker"]);
  });

  await t.test("a rejection", async () => {
    const page = await start(rejection("The connection changed while the workspace was starting."));
    assert.equal(page.text("[data-local-title]"), "Your workspace could not start");
    assert.equal(page.$("[data-local-message]").textContent, "The connection changed while the workspace was starting.");
    assert.equal(card(page).getAttribute("aria-busy"), "false");
  });
});
