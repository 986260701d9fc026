// The local workspace screen: the container runtime's state, the local instances of this
// computer, and the actions that prepare, start, connect to and update them.

const VIEWS = {
  no_docker: {
    title: "Prepare this computer",
    message: "Mirevo will install what it needs to run on this computer. Approve any system prompts that appear.",
    actions: ["docker"],
  },
  docker_stopped: {
    title: "Start your local workspace",
    message: "Mirevo will start everything it needs for you.",
    actions: ["open-docker"],
  },
  running: {
    title: "Your local workspace is ready",
    message: "Mirevo is running on this computer. Connect to sign in and finish setting up desktop features.",
    actions: ["use", "create"],
  },
  ready: {
    title: "Ready to create your workspace",
    message: "Create an instance for your organization and choose its owner account.",
    actions: ["create"],
  },
};

// The first of these that a view offers gets the primary look.
const PRIMARY_ORDER = ["use", "create", "docker", "open-docker", "check"];

const UPDATE_STEPS = {
  download: "Downloading workspace images…",
  backup: "Backing up the database, files and keys…",
  restart: "Restarting the workspace and checking health…",
};

// Start-up's own notice for a saved workspace only announces the resume that this screen runs.
const RESUME_NOTICE = "Starting your saved workspace.";

const isText = (value) => typeof value === "string";
const isOptionalText = (value) => value === undefined || value === null || isText(value);

function isInstance(value) {
  return (
    typeof value === "object" &&
    value !== null &&
    isText(value.id) &&
    isText(value.name) &&
    isText(value.url) &&
    typeof value.installed === "boolean" &&
    typeof value.running === "boolean" &&
    isOptionalText(value.version) &&
    isOptionalText(value.version_error) &&
    (value.target_version === undefined || isText(value.target_version)) &&
    (value.can_update === undefined || typeof value.can_update === "boolean")
  );
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// A label inside the instance list that the language layer may translate.
function copy(text) {
  const span = element("span", "", text);
  span.setAttribute("data-onboarding-copy", "");
  return span;
}

function instanceRow(instance) {
  const row = element("div", "instance-row");
  const description = element("div", "instance-copy");
  const state = !instance.installed ? "Setup unfinished" : instance.running ? "Running" : "Stopped";
  description.append(element("strong", "", instance.name), element("p", "", `${instance.url} · ${state}`));

  const connect = element(
    "button",
    "secondary",
    !instance.installed ? "Finish setup" : instance.running ? "Connect" : "Start and connect",
  );
  connect.type = "button";
  connect.dataset.instance = instance.id;
  row.append(description, connect);

  if (instance.installed && isText(instance.target_version)) {
    const versions = element("p", "instance-versions");
    if (isText(instance.version) && instance.version !== "") {
      versions.append(
        copy("Workspace"),
        ` ${instance.version} · `,
        copy("Update target"),
        ` ${instance.target_version}`,
      );
    } else {
      versions.append(copy("Workspace version unavailable; target"), ` ${instance.target_version}`);
    }
    description.append(versions);
    if (isText(instance.version_error)) description.append(element("p", "error", instance.version_error));
    if (instance.can_update === true) {
      const update = element(
        "button",
        "secondary",
        instance.version === instance.target_version ? "Reapply workspace update" : "Update local workspace",
      );
      update.type = "button";
      update.setAttribute("data-onboarding-copy", "");
      update.dataset.updateInstance = instance.id;
      row.append(update);
    }
  }
  return row;
}

export function localComputerStep(root, invoke, report) {
  const hook = (name) => root.querySelector(`[${name}]`);
  const heading = hook("data-local-heading");
  const lead = hook("data-local-lead");
  const overview = hook("data-local-overview");
  const create = hook("data-local-create");
  const card = hook("data-local-instance");
  const title = hook("data-local-title");
  const message = hook("data-local-message");
  const actionRow = hook("data-local-actions");
  const list = hook("data-instance-list");
  const listError = hook("data-instance-error");
  const updateProgress = hook("data-local-update-progress");
  const updateStatus = hook("data-local-update-status");
  const form = root.querySelector("form");
  const back = root.querySelector("[data-go]");
  const actionButtons = [...actionRow.querySelectorAll("[data-action]")];

  let instances = [];
  let generation = 0;
  let updating = false;
  let connecting = false;
  let preparing = false;

  const stale = (check) => check !== generation || root.hidden;
  const setBusy = (busy) => card.setAttribute("aria-busy", busy ? "true" : "false");
  const setInert = (inert) => root.toggleAttribute("inert", inert);
  const showCard = (heading, text) => {
    title.textContent = heading;
    message.textContent = text;
  };
  const showListError = (failure) => {
    listError.textContent = String(failure);
    listError.hidden = false;
  };
  const setButtonsDisabled = (disabled) => {
    for (const button of root.querySelectorAll("button")) button.disabled = disabled;
  };
  const listButton = (attribute, id) =>
    [...list.querySelectorAll(`[${attribute}]`)].find((button) => button.getAttribute(attribute) === id);

  function showOverview() {
    root.dataset.view = "overview";
    overview.hidden = false;
    create.hidden = true;
    form.hidden = true;
    heading.textContent = "Mirevo on this computer";
    lead.textContent = "A local workspace, managed from your menu bar.";
  }

  function showForm(instance) {
    root.dataset.view = "create";
    overview.hidden = true;
    create.hidden = false;
    form.hidden = false;
    heading.textContent = instance ? "Finish setting up your instance" : "Create a local instance";
    lead.textContent = "Your own workspace, running on this computer.";
    form.elements.namedItem("instance-id").value = instance ? instance.id : "";
    const name = form.elements.namedItem("instance-name");
    name.value = instance ? instance.name : "";
    name.focus();
  }

  function showActions(offered) {
    actionRow.hidden = false;
    const primary = PRIMARY_ORDER.find((action) => offered.includes(action));
    for (const button of actionButtons) {
      const action = button.dataset.action;
      button.hidden = !offered.includes(action);
      button.classList.toggle("primary", action === primary);
      button.classList.toggle("secondary", action !== primary);
    }
  }

  async function refreshInstances(check) {
    try {
      const answer = await invoke("local_instances", {});
      if (stale(check)) return;
      if (!Array.isArray(answer) || !answer.every(isInstance)) {
        throw new Error("The app could not read its local instances.");
      }
      instances = answer;
      list.replaceChildren(...answer.map(instanceRow));
      list.hidden = answer.length === 0;
      listError.hidden = true;
    } catch (failure) {
      if (!stale(check)) showListError(failure);
    }
  }

  async function refresh() {
    if (updating) return;
    const check = ++generation;
    showOverview();
    card.dataset.state = "checking";
    setBusy(true);
    showCard("Checking this computer", "Checking your local workspace…");
    showActions([]);
    try {
      const status = await invoke("local_status", {});
      if (stale(check)) return;
      if (!isText(status) || !Object.hasOwn(VIEWS, status)) {
        throw new Error("The app could not read this computer's status.");
      }
      await refreshInstances(check);
      if (stale(check)) return;
      const view = VIEWS[status];
      card.dataset.state = status;
      showCard(view.title, view.message);
      showActions(view.actions);
    } catch (failure) {
      if (stale(check)) return;
      card.dataset.state = "error";
      showCard("Could not check this computer", String(failure));
      showActions(["check"]);
    } finally {
      if (check === generation) setBusy(false);
    }
  }

  async function prepareRuntime(action) {
    if (preparing) return;
    preparing = true;
    showActions([]);
    setBusy(true);
    showCard(
      action === "docker" ? "Preparing this computer" : "Starting your workspace",
      "Approve any system installation or first-run prompts. Mirevo will continue automatically.",
    );
    try {
      await invoke(action === "docker" ? "download_docker" : "open_docker", {});
      await refresh();
      if (card.dataset.state === "ready" && instances.length === 0 && listError.hidden) {
        showForm(null);
      } else if (card.dataset.state === "no_docker") {
        message.textContent = "Complete the runtime installation, then choose Check again to continue.";
        showActions(["docker", "check"]);
      }
    } catch (failure) {
      // A check still under way (the one begun by showing the screen) must not cover the failure.
      generation += 1;
      showCard("Setup needs your attention", String(failure));
      showActions(action === "open-docker" ? ["open-docker", "docker", "check"] : ["docker", "check"]);
      report(failure);
    } finally {
      preparing = false;
      setBusy(false);
    }
  }

  // notice: the start-up notice that opened the page on this screen. When there turns out to be
  // nothing to resume, it still says why the page opened, so it is shown rather than dropped.
  async function resume(notice) {
    generation += 1;
    showOverview();
    connecting = true;
    setBusy(true);
    showActions([]);
    list.hidden = true;
    showCard("Starting Mirevo", "Opening your saved workspace. This may take a few minutes.");
    try {
      const answer = await invoke("resume_local", {});
      if (answer === false) {
        connecting = false;
        await refresh();
        if (isText(notice) && notice !== "" && notice !== RESUME_NOTICE && !root.hidden) {
          showListError(notice);
        }
      } else if (answer !== true) {
        throw new Error("The app could not read its workspace startup result.");
      }
    } catch (failure) {
      connecting = false;
      await refresh();
      showCard("Your workspace could not start", String(failure));
    } finally {
      setBusy(false);
    }
  }

  async function useRunning(button) {
    if (connecting) return;
    connecting = true;
    setInert(true);
    button.disabled = true;
    back.disabled = true;
    button.dataset.busy = "true";
    button.textContent = "Connecting…";
    setBusy(true);
    try {
      await invoke("use_local", {});
    } catch (failure) {
      message.textContent = String(failure);
      connecting = false;
      setInert(false);
      button.disabled = false;
      back.disabled = false;
      delete button.dataset.busy;
      button.textContent = "Connect and continue";
      setBusy(false);
    }
  }

  async function connectListed(button) {
    const instance = instances.find((item) => item.id === button.dataset.instance);
    if (!instance || connecting || updating) return;
    if (!instance.installed) {
      showForm(instance);
      return;
    }
    connecting = true;
    setInert(true);
    button.disabled = true;
    button.textContent = "Connecting…";
    try {
      await invoke("use_local", { instanceId: instance.id });
    } catch (failure) {
      showListError(failure);
      connecting = false;
      setInert(false);
      button.disabled = false;
      button.textContent = "Retry connection";
    }
  }

  async function updateListed(id) {
    if (connecting || updating) return;
    const instance = instances.find((item) => item.id === id);
    if (!instance || !instance.installed || instance.can_update !== true) return;
    updating = true;
    listError.hidden = true;
    updateProgress.hidden = false;
    updateStatus.textContent = "Waiting for update confirmation…";
    setButtonsDisabled(true);
    try {
      const updated = await invoke("update_local", { instanceId: id });
      if (typeof updated !== "boolean") throw new Error("The app could not read the update result.");
      await refreshInstances(generation);
      updateStatus.textContent = updated ? "Workspace updated. Connect to continue." : "Workspace update cancelled.";
    } catch (failure) {
      showListError(failure);
      updateStatus.textContent = "Workspace update failed. Resolve the error and retry.";
    } finally {
      updating = false;
      updateProgress.hidden = true;
      setButtonsDisabled(false);
      (listButton("data-update-instance", id) ?? listButton("data-instance", id))?.focus();
    }
  }

  function progress(payload) {
    if (!updating || typeof payload !== "object" || payload === null) return;
    if (!isText(payload.step) || !Object.hasOwn(UPDATE_STEPS, payload.step)) return;
    const text = UPDATE_STEPS[payload.step];
    if (updateStatus.textContent !== text) updateStatus.textContent = text;
  }

  root.querySelector('[data-action="cancel-create"]').addEventListener("click", () => {
    showOverview();
    actionRow.querySelector('[data-action="create"]')?.focus({ preventScroll: true });
  });

  list.addEventListener("click", (event) => {
    const button = event.target.closest("[data-update-instance]");
    if (button) updateListed(button.dataset.updateInstance);
  });

  list.addEventListener("click", (event) => {
    const button = event.target.closest("[data-instance]");
    if (button) connectListed(button);
  });

  actionRow.addEventListener("click", (event) => {
    const button = event.target.closest("[data-action]");
    if (!button) return;
    switch (button.dataset.action) {
      case "check":
        refresh();
        break;
      case "create":
        showForm(null);
        break;
      case "docker":
      case "open-docker":
        prepareRuntime(button.dataset.action);
        break;
      case "use":
        useRunning(button);
        break;
    }
  });

  refresh.progress = progress;
  refresh.prepare = () => prepareRuntime("docker");
  refresh.resume = resume;
  return refresh;
}
