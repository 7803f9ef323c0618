// The message-preview script. Runs inside the main web view as the body of an async function with
// the named arguments identity ({id, workspaceId}: the account the native side expects) and
// desired (true or false to change the web application's message-preview preference, null to
// read it). A change is made the way the user would make it, through the web application's own
// settings dialog, and is confirmed by the web application's notification policy.
//
// It answers {state: "ready", enabled} with the preference afterwards, or {state} with
// "accountChanged", "unsupported", "busy" or "failed". A read never touches the page's user
// interface; a change leaves the page as it found it, closing the settings panel only when it
// opened it.
const waitLimit = 5000;
const pollInterval = 30;
const previewsLabel = "Show sender names and message previews";

function readPolicy() {
  const policyFunction = window.__halvoNativeNotificationPolicy;
  if (typeof policyFunction !== "function") return null;
  try {
    return policyFunction();
  } catch (_) {
    return null;
  }
}

function matchesAccount(policy) {
  const owner = policy !== null && typeof policy === "object" ? policy.identity : null;
  return !!owner && owner.id === identity.id && owner.workspaceId === identity.workspaceId;
}

function accountMatches() {
  return matchesAccount(readPolicy());
}

function previewsOf(policy) {
  const preferences = policy !== null && typeof policy === "object" ? policy.preferences : null;
  return !!preferences && preferences.previews === true;
}

function normalized(text) {
  return (text || "").replace(/\s+/g, " ").trim();
}

function isVisible(element) {
  if (!element || !element.isConnected) return false;
  if (element.getClientRects().length === 0) return false;
  const style = window.getComputedStyle(element);
  return style.display !== "none" && style.visibility !== "hidden" && style.opacity !== "0";
}

// The element's accessible label: aria-label, else the text of the elements named by
// aria-labelledby, else (for buttons, whose label is their content) its own text.
function accessibleLabel(element, fromContent) {
  const label = element.getAttribute("aria-label");
  if (label !== null && normalized(label) !== "") return normalized(label);
  const labelledBy = element.getAttribute("aria-labelledby");
  if (labelledBy) {
    const text = labelledBy
      .split(/\s+/)
      .map((id) => document.getElementById(id))
      .filter((named) => named)
      .map((named) => named.textContent)
      .join(" ");
    if (normalized(text) !== "") return normalized(text);
  }
  return fromContent ? normalized(element.textContent) : "";
}

const dialogSelector = '[role="dialog"], dialog';
const buttonSelector = 'button, [role="button"]';

function settingsPanel() {
  for (const dialog of document.querySelectorAll(dialogSelector)) {
    if (isVisible(dialog) && accessibleLabel(dialog, false) === "Settings") return dialog;
  }
  for (const drawer of document.querySelectorAll(".halvo-settings-drawer")) {
    if (isVisible(drawer)) return drawer;
  }
  return null;
}

function anyDialogVisible() {
  return Array.from(document.querySelectorAll(dialogSelector)).some(isVisible);
}

function labelledButton(root, label, mustBeVisible) {
  for (const button of root.querySelectorAll(buttonSelector)) {
    if ((!mustBeVisible || isVisible(button)) && accessibleLabel(button, true) === label) return button;
  }
  return null;
}

function notificationsSectionButton(panel) {
  for (const element of panel.querySelectorAll("[aria-label], [aria-labelledby]")) {
    if (accessibleLabel(element, false) !== "Settings sections") continue;
    for (const button of element.querySelectorAll(buttonSelector)) {
      if ((button.textContent || "").trim() === "Notifications") return button;
    }
    return null;
  }
  return null;
}

function labelTexts(box) {
  const texts = [];
  if (box.labels) for (const label of box.labels) texts.push(normalized(label.textContent));
  texts.push(accessibleLabel(box, false));
  return texts;
}

function previewsCheckbox(panel) {
  for (const box of panel.querySelectorAll('input[type="checkbox"], [role="checkbox"]')) {
    if (labelTexts(box).includes(previewsLabel)) return box;
  }
  return null;
}

function isChecked(box) {
  if (box.getAttribute("role") === "checkbox") return box.getAttribute("aria-checked") === "true";
  return box.checked === true;
}

class Stopped {
  constructor(state) {
    this.state = state;
  }
}

const policy = readPolicy();
if (typeof window.__halvoNativeNotificationPolicy !== "function") return { state: "unsupported" };
if (!matchesAccount(policy)) return { state: "accountChanged" };
const current = previewsOf(policy);
if (desired === null || desired === undefined || desired === current) return { state: "ready", enabled: current };
if (typeof desired !== "boolean") return { state: "failed" };

// One deadline governs every wait of this call.
const deadline = performance.now() + waitLimit;

async function waitFor(condition) {
  for (;;) {
    if (!accountMatches()) throw new Stopped("accountChanged");
    const result = condition();
    if (result) return result;
    if (performance.now() >= deadline) throw new Stopped("failed");
    await new Promise((resolve) => setTimeout(resolve, pollInterval));
  }
}

let opened = false;
let panel = settingsPanel();
try {
  if (!panel) {
    if (anyDialogVisible()) return { state: "busy" };
    const openButton = labelledButton(document, "Open settings", true);
    if (!openButton) return { state: "unsupported" };
    if (!accountMatches()) return { state: "accountChanged" };
    openButton.click();
    opened = true;
    panel = await waitFor(settingsPanel);
  }

  const section = notificationsSectionButton(panel);
  if (!section) return { state: "unsupported" };
  if (!accountMatches()) return { state: "accountChanged" };
  section.click();

  const box = await waitFor(() => previewsCheckbox(settingsPanel() || panel));
  if (!accountMatches() || !box.isConnected) return { state: "accountChanged" };
  if (isChecked(box) !== desired) box.click();

  await waitFor(() => previewsOf(readPolicy()) === desired);
  return { state: "ready", enabled: desired };
} catch (error) {
  if (error instanceof Stopped) return { state: error.state };
  throw error;
} finally {
  if (opened && accountMatches()) {
    const openPanel = settingsPanel() || panel;
    const closeButton = openPanel ? labelledButton(openPanel, "Close", false) : null;
    if (closeButton) closeButton.click();
  }
}
