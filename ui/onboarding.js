// The first-run flow: picks the first screen from the native start data, moves between the
// screens, connects to a server and follows the set-up of a local workspace.
import { startLanguage } from "./language.js";
import { localComputerStep } from "./local-computer.js";
import { permissionStep } from "./permissions.js";

const STEPS = ["files", "download", "start", "owner"];
const PREPARING = "Preparing Mirevo…";

const invoke = (command, args) => window.__ORVANE__.invoke(command, args);
const listen = (event, handler) => window.__ORVANE__.listen(event, handler);

const screens = [...document.querySelectorAll("[data-screen]")];
const screen = (name) => screens.find((section) => section.dataset.screen === name);
const serverForm = document.getElementById("server-form");
const serverField = document.getElementById("server");
const localForm = document.getElementById("local-form");
const localScreen = screen("local");
const permissionsScreen = screen("permissions");
const savedServer = document.querySelector("[data-saved-server]");

let currentStep = "files";
// The Connect that waits for its server, until the page is replaced or the person moves on.
let connecting = null;

// Page failures go to standard error through the native side; nothing shows on the page, and a
// failure of the report itself is dropped.
function report(message) {
  try {
    Promise.resolve(invoke("page_error", { message: String(message) })).catch(() => {});
  } catch {
    // No bridge to report through.
  }
}

// Tells the native side that the person is acting on this page: a load it started over the page
// stops, and the Connect is dropped. Nothing shows of a failure.
function actedOnPage() {
  try {
    Promise.resolve(invoke("acted_on_page", {})).catch(() => {});
  } catch {
    // No bridge to tell.
  }
}

// From the person's first input on, and once the page started work of its own, the page is
// theirs: the native side reads the mark before a late answer of the server would replace it,
// and hears of it at once in case such an answer is already loading.
function touch() {
  const root = document.documentElement;
  if (root.hasAttribute("data-touched")) return;
  root.setAttribute("data-touched", "");
  actedOnPage();
}

function showError(container, message) {
  const paragraph = container.querySelector(".error");
  paragraph.textContent = String(message);
  paragraph.hidden = false;
}

function hideError(container) {
  container.querySelector(".error").hidden = true;
}

function show(name) {
  for (const section of screens) section.hidden = section.dataset.screen !== name;
  document.body.classList.toggle("busy", name === "progress");
  if (name === "local") checkLocal();
  if (name === "permissions") refreshPermissions();
  const shown = screen(name);
  if (!shown) return;
  const first = [...shown.querySelectorAll("input, button")].find(
    (control) => !control.closest("[hidden]") && !control.disabled,
  );
  if (first && first.tagName === "INPUT") first.focus();
}

function markSteps(current, failed = false) {
  const position = STEPS.indexOf(current);
  for (const item of screen("progress").querySelectorAll("[data-step]")) {
    const own = STEPS.indexOf(item.dataset.step);
    let state = "";
    if (own < position || current === "done") state = "done";
    else if (own === position) state = failed ? "failed" : "active";
    item.dataset.state = state;
  }
}

function onDockerDownload(payload) {
  const target = localScreen.querySelector("[data-local-message]");
  if (typeof payload !== "object" || payload === null) return;
  if (typeof payload.message === "string") {
    target.textContent = payload.message;
  } else if (typeof payload.received === "number" && Number.isFinite(payload.received)) {
    const { received, total } = payload;
    target.textContent =
      typeof total === "number" && total > 0
        ? `${PREPARING} ${Math.min(100, Math.floor((received / total) * 100))}%`
        : `${PREPARING} ${Math.floor(received / 1024 / 1024)} MB`;
  }
}

function onLocalProgress(payload) {
  checkLocal.progress(payload);
  const record = typeof payload === "object" && payload !== null ? payload : {};
  if (typeof record.instance_id === "string") {
    localForm.elements.namedItem("instance-id").value = record.instance_id;
  }
  const detail = screen("progress").querySelector("[data-progress-detail]");
  detail.textContent = typeof record.detail === "string" ? record.detail : "";
  detail.hidden = detail.textContent === "";
  currentStep = record.step;
  markSteps(currentStep);
}

function ownerRecord() {
  const field = (name) => localForm.elements.namedItem(name).value;
  const name = field("instance-name");
  const id = field("instance-id");
  const organization = field("organization");
  const apiKey = field("api-key");
  return {
    instance_name: name,
    instance_id: id === "" ? null : id,
    organization: organization === "" ? name : organization,
    email: field("email"),
    password: field("password"),
    provider: field("provider"),
    api_key: apiKey === "" ? null : apiKey,
  };
}

function connectButtonReady(button) {
  button.disabled = false;
  delete button.dataset.busy;
  button.textContent = "Connect";
}

// Back, or an edit of the address, while a Connect waits: the Connect is dropped at once (the
// native side stops waiting for its server, or, once the switch has begun, completes it without
// leaving this page), and what it answers later is not shown.
function dropConnect() {
  if (!connecting) return;
  connecting = null;
  connectButtonReady(serverForm.querySelector(".primary"));
  actedOnPage();
}

// A dropped Connect whose switch had begun saved its server: the page says which, once.
function onServerSaved(payload) {
  if (typeof payload !== "string" || payload === "") return;
  savedServer.querySelector("[data-saved-server-address]").textContent = payload;
  savedServer.hidden = false;
}

async function sendServerForm(event) {
  event.preventDefault();
  hideError(serverForm);
  const button = serverForm.querySelector(".primary");
  button.disabled = true;
  button.dataset.busy = "true";
  button.textContent = "Connecting…";
  const attempt = {};
  connecting = attempt;
  try {
    await invoke("connect", { url: serverField.value });
    // The native side now replaces this page; the button stays busy until then.
  } catch (failure) {
    if (connecting !== attempt) return;
    connecting = null;
    showError(serverForm, failure);
    connectButtonReady(button);
  }
}

async function sendLocalForm(event) {
  event.preventDefault();
  hideError(localForm);
  const owner = ownerRecord();
  const progress = screen("progress");
  const actions = progress.querySelector("[data-progress-actions]");
  hideError(progress);
  actions.hidden = true;
  progress.querySelector("[data-progress-detail]").hidden = true;
  currentStep = "files";
  markSteps(currentStep);
  show("progress");
  try {
    await invoke("set_up_local", { owner });
  } catch (failure) {
    markSteps(currentStep, true);
    showError(progress, failure);
    actions.hidden = false;
  }
}

async function start() {
  await startLanguage(invoke);
  await listen("docker:download", (record) => onDockerDownload(record?.payload));
  await listen("local:progress", (record) => onLocalProgress(record?.payload));
  await listen("desktop:server-saved", (record) => onServerSaved(record?.payload));
  const [state, notice] = await Promise.all([invoke("onboarding_state", {}), invoke("startup_notice", {})]);

  if (typeof state.server_url === "string" && state.server_url !== "") serverField.value = state.server_url;
  if (typeof state.desktop_version === "string") {
    const label = document.createElement("span");
    label.textContent = "Desktop app";
    localScreen
      .querySelector("[data-desktop-version]")
      .replaceChildren(label, document.createTextNode(` ${state.desktop_version}`));
  }

  if (new URLSearchParams(window.location.search).get("local") === "update") {
    touch();
    show("local");
    return;
  }
  if (state.local_setup_pending === true) {
    touch();
    show("local");
    await checkLocal.prepare();
    return;
  }
  if (typeof notice === "string" && notice !== "") {
    for (const note of document.querySelectorAll("[data-recovery]")) note.hidden = false;
    if (state.deployment === "local") {
      touch();
      show("local");
      await checkLocal.resume(notice);
    } else {
      show("server");
      showError(serverForm, notice);
    }
    return;
  }
  show(state.deployment === "local" || state.deployment === "server" ? "server" : "welcome");
}

for (const input of ["keydown", "pointerdown", "input", "paste", "drop"]) {
  window.addEventListener(input, touch, { capture: true });
}
const checkLocal = localComputerStep(localScreen, invoke, report);
window.addEventListener("error", (event) => report(event.message));
window.addEventListener("unhandledrejection", (event) => report(event.reason));
const refreshPermissions = permissionStep(permissionsScreen, invoke, () => show("server"));
window.addEventListener("focus", () => {
  if (!permissionsScreen.hidden) refreshPermissions();
});
for (const control of document.querySelectorAll("[data-go]")) {
  control.addEventListener("click", () => {
    dropConnect();
    show(control.dataset.go);
  });
}
serverField.addEventListener("input", dropConnect);
serverForm.addEventListener("submit", sendServerForm);
document.querySelector("[data-retry-setup]").addEventListener("click", () => localForm.requestSubmit());
localForm.addEventListener("submit", sendLocalForm);
start().catch(report);
// Effects that are costly to draw the first time wait until the first frame is on screen.
const page = window;
const root = document.documentElement;
page.requestAnimationFrame(() => page.requestAnimationFrame(() => root.classList.add("painted")));
