// The message-preview script, run as the body of an async function against a small stand-in of
// the web application's settings: a document of fake elements (role, labels, visibility, clicks),
// the notification policy function and a fake clock that moves only when every promise of the
// script is waiting for a timer.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const body = readFileSync(new URL("../../../../src/app/web/notification_previews.js", import.meta.url), "utf8");

const ACCOUNT = { id: "user-1", workspaceId: "workspace-1" };
const LABEL = "Show sender names and message previews";

// One element: a tag, attributes, children, and its own text when it has no children.
class Element {
  constructor(document, tag, attributes = {}, children = [], text = "") {
    this.document = document;
    this.tagName = tag.toUpperCase();
    this.attributes = { ...attributes };
    this.children = [];
    this.parent = null;
    this.text = text;
    this.style = {};
    this.clicks = 0;
    this.onClick = null;
    for (const child of children) this.append(child);
  }
  append(child) {
    child.parent = this;
    this.children.push(child);
    return child;
  }
  remove() {
    if (!this.parent) return;
    this.parent.children = this.parent.children.filter((child) => child !== this);
    this.parent = null;
  }
  getAttribute(name) {
    return name in this.attributes ? String(this.attributes[name]) : null;
  }
  get textContent() {
    return this.children.length ? this.children.map((child) => child.textContent).join("") : this.text;
  }
  get isConnected() {
    let node = this;
    while (node.parent) node = node.parent;
    return node === this.document.body;
  }
  // Rendered unless it or an ancestor is display none.
  getClientRects() {
    for (let node = this; node; node = node.parent) if (node.style.display === "none") return [];
    return this.isConnected ? [{ width: 10, height: 10 }] : [];
  }
  matches(selector) {
    return selector.split(",").some((part) => {
      const found = /^([a-z]*)(?:\.([\w-]+))?(?:\[([\w-]+)(?:="([^"]*)")?\])?$/.exec(part.trim());
      if (!found) throw new Error(`selector not supported by the fake: ${part}`);
      const [, tag, cls, attribute, value] = found;
      if (tag && this.tagName !== tag.toUpperCase()) return false;
      if (cls && !(this.getAttribute("class") ?? "").split(/\s+/).includes(cls)) return false;
      if (attribute && this.getAttribute(attribute) === null) return false;
      if (value !== undefined && this.getAttribute(attribute) !== value) return false;
      return true;
    });
  }
  querySelectorAll(selector) {
    const found = [];
    const walk = (node) => {
      for (const child of node.children) {
        if (child.matches(selector)) found.push(child);
        walk(child);
      }
    };
    walk(this);
    return found;
  }
  click() {
    this.clicks += 1;
    if (this.onClick) this.onClick();
  }
}

// The settings of a web application as the script meets it: an "Open settings" gear that opens a
// dialog labelled "Settings" with a sections list, a Notifications section whose checkbox shows
// after `checkboxDelay` ms, and a Close button. Ticking the checkbox changes the preference.
function makeApp(options = {}) {
  const timers = [];
  let now = 0;
  const document = { body: null };
  const el = (tag, attributes, children, text) => new Element(document, tag, attributes, children, text);
  document.body = el("body");
  document.getElementById = (id) => document.body.querySelectorAll(`[id="${id}"]`)[0] ?? null;
  document.querySelectorAll = (selector) => document.body.querySelectorAll(selector);

  const app = {
    identity: { ...ACCOUNT },
    previews: options.previews ?? false,
    policyFollows: options.policyFollows ?? true,
    document,
  };
  const gear = el("button", { "aria-label": "Open settings" });
  const close = el("button", { "aria-label": "Close" }, [], "×");
  const general = el("button", {}, [], "General");
  const notifications = el("button", {}, [], options.sectionText ?? " Notifications ");
  const sections = el("nav", { "aria-label": "Settings sections" }, [general, notifications]);
  const label = el("label", { for: "previews" }, [], "Show sender names\n   and message previews");
  const checkbox = el("input", { type: "checkbox", id: "previews" });
  checkbox.labels = [label];
  checkbox.checked = app.previews;
  const content = el("div", { class: "settings-content" });
  const panel = el("div", { role: "dialog", "aria-labelledby": "settings-title" }, [
    el("h2", { id: "settings-title" }, [], "Settings"),
    sections,
    content,
    close,
  ]);
  panel.style.display = "none";
  document.body.append(el("header", {}, [gear]));
  document.body.append(panel);

  gear.onClick = () => {
    panel.style.display = "block";
  };
  close.onClick = () => {
    panel.style.display = "none";
  };
  notifications.onClick = () => {
    if (options.checkboxNeverShows) return;
    const show = () => {
      content.append(label);
      content.append(checkbox);
    };
    if (options.checkboxDelay) timers.push({ at: now + options.checkboxDelay, callback: show });
    else show();
  };
  checkbox.onClick = () => {
    checkbox.checked = !checkbox.checked;
    if (app.policyFollows) app.previews = checkbox.checked;
  };

  const window = {
    __halvoNativeNotificationPolicy: () => ({ identity: app.identity, preferences: { enabled: true, previews: app.previews } }),
    getComputedStyle: (element) => ({
      display: element.style.display ?? "block",
      visibility: element.style.visibility ?? "visible",
      opacity: element.style.opacity ?? "1",
    }),
  };
  const context = vm.createContext({
    window,
    document,
    performance: { now: () => now },
    setTimeout(callback, delay) {
      timers.push({ at: now + delay, callback });
    },
  });
  const script = vm.runInContext(`(async function (identity, desired) {\n${body}\n})`, context);

  Object.assign(app, {
    window,
    timers,
    elements: { gear, close, general, notifications, sections, panel, checkbox, label, content },
    el,
    // Runs the script; whenever it waits, moves the clock to the next timer.
    async run(desired, identity = ACCOUNT) {
      let settled = false;
      let outcome;
      let failure;
      script(identity, desired).then(
        (value) => {
          settled = true;
          outcome = value;
        },
        (error) => {
          settled = true;
          failure = error;
        },
      );
      for (let turns = 0; turns < 10000; turns += 1) {
        await new Promise((resolve) => setImmediate(resolve));
        if (settled) break;
        timers.sort((a, b) => a.at - b.at);
        const timer = timers.shift();
        if (!timer) throw new Error("the script waits for nothing");
        now = timer.at;
        if (options.onTick) options.onTick(app);
        timer.callback();
      }
      if (failure) throw failure;
      return JSON.parse(JSON.stringify(outcome));
    },
  });
  // A getter of its own: Object.assign would copy only the value it had.
  Object.defineProperty(app, "now", { get: () => now });
  return app;
}

function clicksOf(app) {
  return Object.fromEntries(Object.entries(app.elements).map(([name, element]) => [name, element.clicks]));
}

const noClicks = { gear: 0, close: 0, general: 0, notifications: 0, sections: 0, panel: 0, checkbox: 0, label: 0, content: 0 };

test("a read answers the preference without touching the page", async (t) => {
  for (const previews of [true, false]) {
    await t.test(String(previews), async () => {
      const app = makeApp({ previews });
      assert.deepEqual(await app.run(null), { state: "ready", enabled: previews });
      assert.deepEqual(clicksOf(app), noClicks);
    });
  }
});

test("asking for the value already set answers it without opening the dialog", async () => {
  const app = makeApp({ previews: true });
  assert.deepEqual(await app.run(true), { state: "ready", enabled: true });
  assert.deepEqual(clicksOf(app), noClicks);
});

test("without the policy function, for another account or with a desired value that is no Boolean", async (t) => {
  const cases = [
    { name: "no policy function", prepare: (app) => delete app.window.__halvoNativeNotificationPolicy, desired: true, state: "unsupported" },
    { name: "policy function throws", prepare: (app) => (app.window.__halvoNativeNotificationPolicy = () => { throw new Error("x"); }), desired: null, state: "accountChanged" },
    { name: "another user", prepare: (app) => (app.identity.id = "user-2"), desired: null, state: "accountChanged" },
    { name: "another workspace", prepare: (app) => (app.identity.workspaceId = "workspace-2"), desired: true, state: "accountChanged" },
    { name: "desired is text", prepare: () => {}, desired: "true", state: "failed" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const app = makeApp();
      c.prepare(app);
      assert.deepEqual(await app.run(c.desired), { state: c.state });
      assert.deepEqual(clicksOf(app), noClicks);
    });
  }
});

test("a change opens the settings, ticks the checkbox, waits for the policy and closes what it opened", async () => {
  const app = makeApp({ previews: false, checkboxDelay: 400 });

  assert.deepEqual(await app.run(true), { state: "ready", enabled: true });

  assert.equal(app.previews, true);
  assert.deepEqual(clicksOf(app), { ...noClicks, gear: 1, notifications: 1, checkbox: 1, close: 1 });
  assert.equal(app.elements.panel.style.display, "none");
});

test("a change in a settings panel the user had open leaves it open", async () => {
  const app = makeApp({ previews: true });
  app.elements.panel.style.display = "block";

  assert.deepEqual(await app.run(false), { state: "ready", enabled: false });

  assert.deepEqual(clicksOf(app), { ...noClicks, notifications: 1, checkbox: 1 });
  assert.equal(app.elements.panel.style.display, "block");
});

test("a settings drawer serves as the panel", async () => {
  const app = makeApp({ previews: false });
  const { panel } = app.elements;
  panel.attributes = { class: "halvo-settings-drawer" };
  panel.style.display = "block";

  assert.deepEqual(await app.run(true), { state: "ready", enabled: true });
  assert.equal(app.elements.gear.clicks, 0);
});

test("a checkbox already in the desired state is not clicked", async () => {
  // The page shows the box ticked while the policy still reports the old value, then catches up.
  const app = makeApp({ previews: false, onTick: (a) => (a.previews = true) });
  app.elements.checkbox.checked = true;

  assert.deepEqual(await app.run(true), { state: "ready", enabled: true });
  assert.equal(app.elements.checkbox.clicks, 0);
});

test("another open dialog makes the change busy and nothing is clicked", async () => {
  const app = makeApp();
  app.document.body.append(app.el("div", { role: "dialog", "aria-label": "Invite people" }));

  assert.deepEqual(await app.run(true), { state: "busy" });
  assert.deepEqual(clicksOf(app), noClicks);
});

test("what the page lacks makes the change unsupported", async (t) => {
  const cases = [
    { name: "no gear", prepare: (app) => app.elements.gear.remove() },
    { name: "hidden gear", prepare: (app) => (app.elements.gear.style.visibility = "hidden") },
    { name: "transparent gear", prepare: (app) => (app.elements.gear.style.opacity = "0") },
    { name: "no notifications section", prepare: (app) => app.elements.notifications.remove() },
    { name: "section named otherwise", options: { sectionText: "Alerts" } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const app = makeApp(c.options);
      if (c.prepare) c.prepare(app);
      assert.deepEqual(await app.run(true), { state: "unsupported" });
      assert.equal(app.elements.checkbox.clicks, 0);
    });
  }
});

test("a change that does not show within 5000 ms fails and still closes the panel it opened", async (t) => {
  const cases = [
    { name: "checkbox never shows", options: { checkboxNeverShows: true } },
    { name: "checkbox shows too late", options: { checkboxDelay: 5100 } },
    { name: "policy never follows", options: { policyFollows: false } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const app = makeApp(c.options);
      assert.deepEqual(await app.run(true), { state: "failed" });
      assert.ok(app.now >= 5000 && app.now < 5100, `gave up at ${app.now} ms`);
      assert.equal(app.elements.close.clicks, 1);
    });
  }
});

test("the account changing during a wait ends the change as accountChanged and leaves the panel", async () => {
  const app = makeApp({ checkboxDelay: 300, onTick: (a) => (a.identity = { id: "user-2", workspaceId: "workspace-1" }) });

  assert.deepEqual(await app.run(true), { state: "accountChanged" });

  assert.equal(app.elements.checkbox.clicks, 0);
  // The panel now belongs to someone else's session: it is not touched again.
  assert.equal(app.elements.close.clicks, 0);
});
