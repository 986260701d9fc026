// The permissions screen: reads and requests the desktop permissions that some features use,
// and hands over to the next screen where this platform cannot report them.
const KEYS = ["supported", "screen_capture", "accessibility", "microphone"];
const UNREADABLE = "The app could not read the system permission status.";

function readStatus(value) {
  const valid =
    typeof value === "object" &&
    value !== null &&
    KEYS.every((key) => Object.hasOwn(value, key) && typeof value[key] === "boolean");
  if (!valid) throw new Error(UNREADABLE);
  return value;
}

export function permissionStep(root, invoke, unsupported) {
  const rows = [...root.querySelectorAll("[data-permission]")].map((element) => ({
    key: element.dataset.permission,
    status: element.querySelector("[data-permission-status]"),
    button: element.querySelector("button"),
  }));
  const error = root.querySelector(".error");

  const showFailure = (failure) => {
    error.textContent = String(failure);
    error.hidden = false;
  };

  const render = (status) => {
    if (status.supported === false) {
      unsupported();
      return;
    }
    for (const row of rows) {
      const granted = status[row.key] === true;
      row.status.textContent = granted ? "Allowed" : "Not enabled";
      row.button.disabled = granted;
      row.button.textContent = granted ? "Allowed" : row.key === "microphone" ? "Allow" : "Open settings";
    }
  };

  for (const row of rows) {
    row.button.addEventListener("click", async () => {
      row.button.disabled = true;
      error.hidden = true;
      try {
        render(readStatus(await invoke("request_onboarding_permission", { permission: row.key })));
      } catch (failure) {
        showFailure(failure);
        row.button.disabled = false;
      }
    });
  }

  return async function refresh() {
    error.hidden = true;
    try {
      render(readStatus(await invoke("onboarding_permissions", {})));
    } catch (failure) {
      showFailure(failure);
    }
  };
}
