// Renders the first-run pages in headless chromium for a look at them: serves ui/ on loopback
// under the pages' base content policy, with a scripted fake of the page bridge injected before
// the entry module, and saves one screenshot per scenario.
//
//   node tests/ui/preview.mjs [out-dir] [scenario…]
//
// Not part of the test suite; the end-to-end test takes its screenshots in the real window.
import { createServer } from "node:http";
import { readFileSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, extname } from "node:path";
import { spawn, spawnSync } from "node:child_process";
import { createHash, randomInt } from "node:crypto";
import { UI } from "./harness.mjs";

const POLICY = "default-src 'self'; style-src 'self'; script-src 'self'";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

// Each scenario: the page query, the window, the colour mode, and the fake's script.
const SCENARIOS = {
  "welcome-light": { lang: "vi" },
  "welcome-dark": { lang: "vi", dark: true },
  "welcome-en": { lang: "en" },
  "welcome-narrow": { lang: "de", size: "420,720" },
  "server-notice": { lang: "en", state: { deployment: "server", server_url: "https://orvane.test/" }, notice: "Không kết nối được tới https://orvane.test/. Hãy kiểm tra mạng rồi thử lại, hoặc đổi địa chỉ máy chủ." },
  "server-connecting": { lang: "de", state: { deployment: "server", server_url: "https://orvane.test/" }, steps: ["connect"] },
  "local-running": { lang: "en", query: "?local=update", status: "running", instances: true },
  "local-running-dark": { lang: "en", query: "?local=update", status: "running", instances: true, dark: true },
  "local-checking": { lang: "en", query: "?local=update", status: "never" },
  "local-create": { lang: "en", query: "?local=update", status: "ready", steps: ["create"] },
  "local-create-dark": { lang: "pl", query: "?local=update", status: "ready", steps: ["create"], dark: true },
  "local-create-full": { lang: "de", query: "?local=update", status: "ready", steps: ["create"], size: "960,1250" },
  "local-running-full": { lang: "en", query: "?local=update", status: "running", instances: true, size: "960,1100" },
  "local-create-narrow": { lang: "en", query: "?local=update", status: "ready", steps: ["create"], size: "440,900" },
  "progress": { lang: "en", query: "?local=update", status: "ready", steps: ["create", "submit", "download"] },
  "progress-failed": { lang: "tr", query: "?local=update", status: "ready", steps: ["create", "submit", "fail"] },
  "progress-failed-dark": { lang: "en", query: "?local=update", status: "ready", steps: ["create", "submit", "fail"], dark: true },
  "permissions": { lang: "en", steps: ["permissions"] },
  "screen-overlay": { page: "screen-overlay.html", size: "900,300" },
  "progress-zoom": { lang: "en", query: "?local=update", status: "ready", steps: ["create", "submit", "download"], scale: 3, size: "480,500" },
};

// Runs in the page before the entry module.
function fake(scenario) {
  const instances = [
    { id: "work", name: "Work", url: "http://127.0.0.1:3101/", installed: true, running: true, version: "1.89.4", version_error: null, target_version: "1.90.1", can_update: true },
    { id: "home", name: "Personal", url: "http://127.0.0.1:3201/", installed: true, running: false, version: "1.90.1", version_error: null, target_version: "1.90.1", can_update: true },
    { id: "lab", name: "Lab", url: "http://127.0.0.1:3301/", installed: false, running: false, version: null, version_error: null, target_version: "1.90.1", can_update: false },
  ];
  const never = new Promise(() => {});
  const listeners = {};
  const answers = {
    set_onboarding_language: null,
    onboarding_state: { server_url: null, deployment: null, platform: "linux", desktop_version: "0.2.0", local_setup_pending: false, ...scenario.state },
    startup_notice: scenario.notice ?? null,
    local_status: scenario.status ?? "ready",
    local_instances: scenario.instances ? instances : [],
    onboarding_permissions: { supported: true, screen_capture: true, accessibility: false, microphone: false },
    page_error: null,
  };
  localStorage.setItem("mirevo:start-language", scenario.lang);
  window.__ORVANE__ = {
    invoke(command, args) {
      if (command === "page_error") console.error("page_error", args.message);
      if (command === "local_status" && answers.local_status === "never") return never;
      if (command === "set_up_local" && scenario.steps.includes("fail")) {
        return new Promise((_, reject) => setTimeout(() => reject("Could not start the workspace. Free some disk space, then retry."), 300));
      }
      if (Object.hasOwn(answers, command)) return Promise.resolve(answers[command]);
      return never;
    },
    listen(event, handler) {
      listeners[event] = handler;
      return Promise.resolve(1);
    },
    unlisten() {
      return Promise.resolve();
    },
  };
  const emit = (event, payload) => listeners[event]?.({ event, id: 1, payload });
  const wait = (ms) => new Promise((done) => setTimeout(done, ms));
  window.addEventListener("load", async () => {
    await wait(300);
    const steps = scenario.steps ?? [];
    if (steps.includes("connect")) document.querySelector("#server-form").requestSubmit();
    if (steps.includes("permissions")) {
      document.querySelector('[data-screen="welcome"]').hidden = true;
      document.querySelector('[data-screen="permissions"]').hidden = false;
      window.dispatchEvent(new Event("focus"));
    }
    if (steps.includes("create")) {
      document.querySelector('[data-action="create"]').click();
      if (steps.includes("submit")) {
        const form = document.querySelector("#local-form");
        form.elements.namedItem("instance-name").value = "Work";
        form.elements.namedItem("email").value = "ana@example.com";
        form.elements.namedItem("password").value = "correct horse";
        form.requestSubmit();
        await wait(50);
        emit("local:progress", { step: "files", detail: null, instance_id: "work" });
        emit("local:progress", { step: "download", detail: "Downloading Mirevo components…", instance_id: null });
        if (steps.includes("fail")) emit("local:progress", { step: "start", detail: null, instance_id: null });
      }
    }
  });
}

function serve() {
  const server = createServer((request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    if (url.pathname === "/__preview/fake.js") {
      const scenario = SCENARIOS[url.searchParams.get("scenario")] ?? {};
      response.writeHead(200, { "Content-Type": "text/javascript" });
      response.end(`(${fake})(${JSON.stringify(scenario)});`);
      return;
    }
    const name = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
    let body;
    try {
      body = readFileSync(join(UI, name.replaceAll("/", "")));
    } catch {
      response.writeHead(404).end();
      return;
    }
    const headers = { "Content-Type": TYPES[extname(name)] ?? "application/octet-stream" };
    if (name === "index.html") {
      headers["Content-Security-Policy"] = POLICY;
      const scenario = url.searchParams.get("scenario");
      body = body
        .toString()
        .replace('<script type="module"', `<script src="/__preview/fake.js?scenario=${scenario}"></script>\n    <script type="module"`);
    }
    if (name === "screen-overlay.html") {
      // As the page server completes it: a fresh style nonce and the hash of the inline script.
      const nonce = String(randomInt(1, 2 ** 47));
      body = body.toString().replace("__ORVANE_STYLE_NONCE__", nonce);
      const script = body.match(/<script>([\s\S]*?)<\/script>/)[1];
      const hash = createHash("sha256").update(script).digest("base64");
      headers["Content-Security-Policy"] =
        `default-src 'self'; style-src 'self' 'nonce-${nonce}'; script-src 'self' 'sha256-${hash}'`;
    }
    response.writeHead(200, headers);
    response.end(body);
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done(server)));
}

const [outDir = "ui-preview", ...only] = process.argv.slice(2);
mkdirSync(outDir, { recursive: true });
const server = await serve();
const { port } = server.address();
let failed = false;
const names = only.length ? only : Object.keys(SCENARIOS);
const chromium = ["chromium", "chromium-browser", "google-chrome"].find(
  (program) => spawnSync("sh", ["-c", `command -v ${program}`]).status === 0,
);
for (const name of names) {
  const scenario = SCENARIOS[name];
  const profile = mkdtempSync(join(tmpdir(), "ui-preview-"));
  const query = scenario.query ? `${scenario.query}&scenario=${name}` : `?scenario=${name}`;
  const args = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--hide-scrollbars",
    `--user-data-dir=${profile}`,
    `--window-size=${scenario.size ?? "960,760"}`,
    "--virtual-time-budget=2500",
    `--screenshot=${join(outDir, `${name}.png`)}`,
    ...(scenario.scale ? [`--force-device-scale-factor=${scenario.scale}`] : []),
    ...(scenario.dark ? ["--force-dark-mode", "--blink-settings=preferredColorScheme=0"] : []),
    ...(scenario.page ? ["--default-background-color=00000000"] : []),
    `http://127.0.0.1:${port}/${scenario.page ?? "index.html"}${query}`,
  ];
  // Asynchronously: this process also serves the pages that chromium asks for.
  const run = await new Promise((done) => {
    const child = spawn(chromium, [...args, "--enable-logging=stderr"], { stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (chunk) => (stderr += chunk));
    const timer = setTimeout(() => child.kill("SIGKILL"), 60000);
    child.on("close", (status) => {
      clearTimeout(timer);
      done({ status, stderr });
    });
  });
  rmSync(profile, { recursive: true, force: true, maxRetries: 3 });
  const problems = run.stderr.split("\n").filter((line) => /CONSOLE|Refused|page_error/.test(line));
  if (run.status !== 0 || problems.length) failed = true;
  console.log(`${name}: ${run.status === 0 ? "saved" : `chromium exited ${run.status}`}${problems.length ? `\n  ${problems.join("\n  ")}` : ""}`);
}
server.close();
process.exitCode = failed ? 1 : 0;
