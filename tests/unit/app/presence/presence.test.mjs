// The presence page function, run as the body of an async function with its named arguments, the
// way the page adapter runs it, against a stubbed window, fetch and timers.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const body = readFileSync(new URL("../../../../src/app/presence/presence.js", import.meta.url), "utf8");

const alice = { id: "user-a", workspaceId: "workspace-1" };

// A page whose policy function and fetch the test chooses; timers run only when the test fires
// them. `respond(url, options)` answers a fetch (a response, or a promise of one).
function fakePage({ policy, respond } = {}) {
  const fetches = [];
  const timers = new Map();
  let nextTimer = 1;
  const window = {};
  if (policy !== undefined) window.__halvoNativeNotificationPolicy = policy;
  const context = vm.createContext({
    window,
    AbortController,
    fetch(url, options) {
      fetches.push({ url, options });
      return respond ? respond(url, options) : Promise.resolve(response(200));
    },
    setTimeout(callback, delay) {
      const id = nextTimer++;
      timers.set(id, { callback, delay });
      return id;
    },
    clearTimeout(id) {
      timers.delete(id);
    },
  });
  const fn = vm.runInContext(`(async function (identity, clientId, active, leave) {\n${body}\n})`, context);
  return {
    fetches,
    timers,
    run({ identity = alice, clientId = "0b7c2f8e-4d1a-4c53-9e3f-2a6b8d0c1e47", active = true, leave = false } = {}) {
      return fn(identity, clientId, active, leave);
    },
    fireTimers() {
      for (const [id, timer] of [...timers]) {
        timers.delete(id);
        timer.callback();
      }
    },
  };
}

function response(status, { withBody = true } = {}) {
  const stream = { cancelled: false };
  stream.cancel = () => {
    stream.cancelled = true;
    return Promise.resolve();
  };
  return { ok: status >= 200 && status < 300, status, body: withBody ? stream : null };
}

// A copy made in this realm, so results compare by value.
function plain(value) {
  return JSON.parse(JSON.stringify(value));
}

test("answers ok:false without a request when the page has no policy function", async () => {
  for (const policy of [undefined, null, { identity: alice }, "policy"]) {
    const page = fakePage({ policy });
    assert.deepEqual(plain(await page.run()), { ok: false }, String(policy));
    assert.equal(page.fetches.length, 0);
  }
});

test("answers ok:false without a request when the page is signed in to another account", async () => {
  const answers = [
    { identity: { id: "user-b", workspaceId: "workspace-1" } },
    { identity: { id: "user-a", workspaceId: "workspace-2" } },
    { identity: { id: "USER-A", workspaceId: "workspace-1" } },
    { identity: null },
    {},
    null,
    undefined,
  ];
  for (const answer of answers) {
    const page = fakePage({ policy: () => answer });
    assert.deepEqual(plain(await page.run()), { ok: false }, JSON.stringify(answer));
    assert.equal(page.fetches.length, 0);
  }
});

test("a policy function that throws fails the report", async () => {
  const page = fakePage({
    policy: () => {
      throw new Error("not ready");
    },
  });
  await assert.rejects(page.run(), /not ready/);
  assert.equal(page.fetches.length, 0);
});

test("a report posts the identity, client and activity to the presence endpoint", async () => {
  const page = fakePage({ policy: () => ({ identity: alice, preferences: {} }) });
  const answer = await page.run({ clientId: "c-1", active: true, leave: false });
  assert.deepEqual(plain(answer), { ok: true });
  assert.equal(page.fetches.length, 1);
  const { url, options } = page.fetches[0];
  assert.equal(url, "/api/halvo/presence");
  assert.equal(options.method, "POST");
  assert.equal(options.credentials, "same-origin");
  assert.equal(options.cache, "no-store");
  assert.equal(options.redirect, "error");
  assert.equal(options.keepalive, false);
  assert.ok(options.signal instanceof AbortSignal);
  assert.deepEqual(plain(options.headers), {
    "Content-Type": "application/json",
    "X-Halvo-Identity": '{"id":"user-a","workspaceId":"workspace-1"}',
  });
  assert.equal(
    options.body,
    '{"identity":{"id":"user-a","workspaceId":"workspace-1"},"clientId":"c-1","active":true,"leave":false}',
  );
});

test("a leave is sent with keep-alive and as not active", async () => {
  const page = fakePage({ policy: () => ({ identity: alice }) });
  await page.run({ clientId: "c-2", active: false, leave: true });
  const { options } = page.fetches[0];
  assert.equal(options.keepalive, true);
  assert.equal(
    options.body,
    '{"identity":{"id":"user-a","workspaceId":"workspace-1"},"clientId":"c-2","active":false,"leave":true}',
  );
});

test("only the identity's id and workspace reach the header and body, in that order", async () => {
  const page = fakePage({ policy: () => ({ identity: alice }) });
  await page.run({ identity: { workspaceId: "workspace-1", extra: "x", id: "user-a" } });
  const { options } = page.fetches[0];
  assert.equal(options.headers["X-Halvo-Identity"], '{"id":"user-a","workspaceId":"workspace-1"}');
  assert.ok(options.body.startsWith('{"identity":{"id":"user-a","workspaceId":"workspace-1"},'));
});

test("ok follows the status, and the answer's body is cancelled unread", async () => {
  const cases = [
    [200, true],
    [204, true],
    [299, true],
    [304, false],
    [401, false],
    [500, false],
  ];
  for (const [status, ok] of cases) {
    const answered = response(status);
    const page = fakePage({ policy: () => ({ identity: alice }), respond: () => Promise.resolve(answered) });
    assert.deepEqual(plain(await page.run()), { ok }, String(status));
    assert.equal(answered.body.cancelled, true);
    assert.equal(page.timers.size, 0, "the abort timer is cleared");
  }
  const bodiless = fakePage({ policy: () => ({ identity: alice }), respond: () => response(204, { withBody: false }) });
  assert.deepEqual(plain(await bodiless.run()), { ok: true });
});

test("a network failure or a refused redirect fails the report", async () => {
  const page = fakePage({
    policy: () => ({ identity: alice }),
    respond: () => Promise.reject(new TypeError("Load failed")),
  });
  await assert.rejects(page.run(), TypeError);
  assert.equal(page.timers.size, 0);
});

test("a report still unanswered after four seconds is aborted", async () => {
  const page = fakePage({
    policy: () => ({ identity: alice }),
    respond: (url, options) =>
      new Promise((resolve, reject) => {
        options.signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
      }),
  });
  const running = page.run();
  await Promise.resolve();
  assert.equal(page.timers.size, 1);
  assert.equal([...page.timers.values()][0].delay, 4000);
  page.fireTimers();
  await assert.rejects(running, { name: "AbortError" });
});
