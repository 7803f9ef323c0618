// The link script, run as the body of an async function against a stubbed page: window with its
// origin and storage, fetch answering from a table of routes, navigator locks and fake timers.
// Results pass through JSON, as they do on their way back to the native side.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const body = readFileSync(new URL("../../../../src/app/web/session_link.js", import.meta.url), "utf8");
const argumentNames = ["deviceId", "bundleId", "platform", "environment", "renewalRequestId", "expectedIdentity"];

const ORIGIN = "https://app.halvo.example";
const PROTOCOL = "halvo-installation-renewal-v1";
const ACCOUNT = { id: "user-1", workspaceId: "workspace-1" };
const STORED_ID = "stored-request-id-0123456789";
const NEW_ID = "6f1c2d3e-4a5b-4c6d-8e7f-901234abcdef";
const REQUEST_ID_KEY = "halvo.installation-refresh-request-v1";
const NATIVE_SESSION = {
  token: "at_" + "t".repeat(40),
  identity: ACCOUNT,
  expiresAt: 1700000900000,
  capabilities: { push: true, voip: false, nativeCalls: true },
};
const RENEWABLE_SESSION = {
  ...NATIVE_SESSION,
  renewal: { protocol: PROTOCOL, installationId: "6F1C2D3E-4A5B-4C6D-8E7F-901234ABCDEF", refreshToken: "rt" },
};

function storage(entries, fails) {
  const items = new Map(Object.entries(entries ?? {}));
  return {
    items,
    getItem(key) {
      if (fails) throw new Error("SecurityError");
      return items.has(key) ? items.get(key) : null;
    },
    setItem(key, value) {
      if (fails) throw new Error("QuotaExceededError");
      items.set(key, String(value));
    },
    removeItem(key) {
      if (fails) throw new Error("SecurityError");
      items.delete(key);
    },
  };
}

// A page whose fetch answers from `routes`: "METHOD /path" to an answer {status, body} (a string
// body is sent as it is, anything else as JSON), a list of answers used in turn, a function of the
// request, "pending" (never answers until aborted) or "fail" (a network failure).
function makePage(routes = {}, options = {}) {
  const requests = [];
  const timers = [];
  const lockNames = [];
  const window = {
    location: { origin: ORIGIN, href: ORIGIN + "/chat" },
    sessionStorage: storage(options.sessionStorage, options.sessionStorageFails),
    localStorage: storage(options.localStorage),
  };
  if (options.policy) window.__halvoNativeNotificationPolicy = options.policy;
  const navigator = options.noLocks
    ? {}
    : {
        locks: {
          async request(name, callback) {
            lockNames.push(name);
            return await callback();
          },
        },
      };

  async function fetch(url, init = {}) {
    const request = {
      url,
      method: init.method ?? "GET",
      headers: { ...(init.headers ?? {}) },
      body: init.body,
      credentials: init.credentials,
      cache: init.cache,
      redirect: init.redirect,
      hasSignal: init.signal !== undefined,
    };
    requests.push(request);
    const key = `${request.method} ${new URL(url).pathname}`;
    let answer = routes[key];
    if (Array.isArray(answer)) answer = answer.shift();
    if (typeof answer === "function") answer = answer(request);
    if (answer === undefined || answer === "fail") throw new TypeError("Load failed");
    if (answer === "pending") {
      return new Promise((_, reject) => {
        init.signal.addEventListener("abort", () => reject(new Error("AbortError")));
      });
    }
    const text = typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body ?? null);
    return new Response(text, { status: answer.status });
  }

  const context = vm.createContext({
    window,
    navigator,
    fetch,
    AbortController,
    URL,
    TextDecoder,
    crypto: { randomUUID: () => NEW_ID },
    setTimeout(callback, delay) {
      timers.push({ callback, delay });
      return timers.length;
    },
    clearTimeout(id) {
      if (timers[id - 1]) timers[id - 1].cleared = true;
    },
  });
  const script = vm.runInContext(`(async function (${argumentNames.join(", ")}) {\n${body}\n})`, context);
  return {
    window,
    requests,
    timers,
    lockNames,
    async run(args = {}) {
      const values = {
        deviceId: "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
        bundleId: "com.vantrel.Halvo",
        platform: "macos",
        environment: "development",
        renewalRequestId: null,
        expectedIdentity: null,
        ...args,
      };
      const result = await script(...argumentNames.map((name) => values[name]));
      return JSON.parse(JSON.stringify(result ?? null));
    },
  };
}

const signedIn = { status: 200, body: { identity: ACCOUNT } };
const signedOut = { status: 200, body: { identity: null } };
const registered = { status: 200, body: NATIVE_SESSION };

function nativeRequest(page) {
  return page.requests.find((request) => request.url.endsWith("/api/halvo/native/v1/session"));
}

test("a signed-in page links without renewal when the device cannot renew", async () => {
  const page = makePage({ "GET /api/halvo/session": signedIn, "POST /api/halvo/native/v1/session": registered });

  const result = await page.run();

  assert.deepEqual(result, {
    state: "connected",
    session: NATIVE_SESSION,
    identity: ACCOUNT,
    notificationPolicy: { enabled: false, scope: "dm", previews: false },
  });
  assert.deepEqual(
    page.requests.map((request) => `${request.method} ${request.url}`),
    [`GET ${ORIGIN}/api/halvo/session`, `POST ${ORIGIN}/api/halvo/native/v1/session`],
  );
  const native = nativeRequest(page);
  assert.deepEqual(native.headers, {
    "Content-Type": "application/json",
    "X-Halvo-Identity": '{"id":"user-1","workspaceId":"workspace-1"}',
  });
  assert.deepEqual(JSON.parse(native.body), {
    deviceId: "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
    bundleId: "com.vantrel.Halvo",
    platform: "macos",
    environment: "development",
    notificationPolicy: { enabled: false, scope: "dm", previews: false },
  });
});

test("every request stays on the page's origin with the page's cookies, no cache, no redirect and a time-out", async () => {
  const page = makePage({
    "GET /api/halvo/app-session/config": { status: 200, body: { protocol: PROTOCOL } },
    "GET /api/halvo/session": [signedOut, signedIn],
    "POST /api/halvo/app-session/refresh": { status: 200, body: { protocol: PROTOCOL, identity: ACCOUNT } },
    "POST /api/halvo/native/v1/session": { status: 200, body: RENEWABLE_SESSION },
  });

  await page.run({ renewalRequestId: "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d" });

  assert.equal(page.requests.length, 5);
  for (const request of page.requests) {
    assert.ok(request.url.startsWith(ORIGIN + "/api/halvo/"), request.url);
    assert.equal(request.credentials, "same-origin");
    assert.equal(request.cache, "no-store");
    assert.equal(request.redirect, "error");
    assert.equal(request.hasSignal, true);
  }
  assert.deepEqual(
    page.timers.map((timer) => [timer.delay, timer.cleared === true]),
    Array(5).fill([12000, true]),
  );
});

test("the app-session configuration decides whether the server supports renewal", async (t) => {
  const cases = [
    { name: "404", config: { status: 404 }, renewal: false },
    { name: "501", config: { status: 501 }, renewal: false },
    { name: "protocol null", config: { status: 200, body: { protocol: null } }, renewal: false },
    { name: "the renewal protocol", config: { status: 200, body: { protocol: PROTOCOL } }, renewal: true },
    { name: "no protocol key", config: { status: 200, body: {} }, unavailable: true },
    { name: "another protocol", config: { status: 200, body: { protocol: "v2" } }, unavailable: true },
    { name: "not an object", config: { status: 200, body: null }, unavailable: true },
    { name: "500", config: { status: 500 }, unavailable: true },
    { name: "401", config: { status: 401 }, unavailable: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = makePage({
        "GET /api/halvo/app-session/config": c.config,
        "GET /api/halvo/session": signedIn,
        "POST /api/halvo/native/v1/session": { status: 200, body: RENEWABLE_SESSION },
      });

      const result = await page.run({ renewalRequestId: "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d" });

      if (c.unavailable) {
        assert.deepEqual(result, { state: "sessionUnavailable", status: 503 });
        assert.equal(page.requests.length, 1);
        return;
      }
      assert.equal(result.state, "connected");
      const sent = JSON.parse(nativeRequest(page).body);
      if (c.renewal) {
        assert.deepEqual(sent.renewal, { protocol: PROTOCOL, requestId: "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d" });
      } else {
        assert.equal("renewal" in sent, false);
      }
    });
  }
});

test("a web session that cannot be read is reported with its status", async () => {
  const page = makePage({ "GET /api/halvo/session": { status: 401 } });
  assert.deepEqual(await page.run(), { state: "sessionUnavailable", status: 401 });
  assert.equal(page.requests.length, 1);
});

test("a signed-out page without renewal support is signed out", async () => {
  const page = makePage({
    "GET /api/halvo/app-session/config": { status: 404 },
    "GET /api/halvo/session": { status: 200, body: {} },
  });
  assert.deepEqual(await page.run({ renewalRequestId: "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d" }), {
    state: "signedOut",
  });
  assert.equal(page.requests.length, 2);
});

// Reading the identity of a null answer fails: the script rejects, which the native side takes as
// "reconnect later", and the device is not signed out.
test("a web session answer of null fails the script instead of reading as signed out", async (t) => {
  const renewal = { protocol: PROTOCOL };
  const cases = [
    { name: "without renewal support", routes: { "GET /api/halvo/session": { status: 200, body: null } }, requests: 1 },
    {
      name: "with renewal support",
      routes: {
        "GET /api/halvo/app-session/config": { status: 200, body: renewal },
        "GET /api/halvo/session": { status: 200, body: null },
      },
      renewalRequestId: "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d",
      requests: 2,
    },
    {
      name: "after an in-page renewal",
      routes: {
        "GET /api/halvo/app-session/config": { status: 200, body: renewal },
        "GET /api/halvo/session": [signedOut, { status: 200, body: null }],
        "POST /api/halvo/app-session/refresh": { status: 200, body: { protocol: PROTOCOL, identity: ACCOUNT } },
      },
      renewalRequestId: "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d",
      requests: 4,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = makePage(c.routes);
      await assert.rejects(page.run({ renewalRequestId: c.renewalRequestId ?? null }), { name: "TypeError" });
      assert.equal(page.requests.length, c.requests);
      assert.equal(nativeRequest(page), undefined);
    });
  }
});

function renewingPage(refreshAnswer, options = {}) {
  return makePage(
    {
      "GET /api/halvo/app-session/config": { status: 200, body: { protocol: PROTOCOL } },
      "GET /api/halvo/session": [signedOut, signedIn],
      "POST /api/halvo/app-session/refresh": refreshAnswer,
      "POST /api/halvo/native/v1/session": { status: 200, body: RENEWABLE_SESSION },
    },
    options,
  );
}

const renewedAnswer = { status: 200, body: { protocol: PROTOCOL, identity: ACCOUNT } };

test("a signed-out page renews inside the page under the lock, reusing the stored identifier", async () => {
  const page = renewingPage(renewedAnswer, { sessionStorage: { [REQUEST_ID_KEY]: STORED_ID } });

  const result = await page.run({ renewalRequestId: "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d", expectedIdentity: ACCOUNT });

  assert.equal(result.state, "connected");
  assert.deepEqual(result.session, RENEWABLE_SESSION);
  assert.deepEqual(page.lockNames, ["halvo-installation-refresh-v1"]);
  const refresh = page.requests[2];
  assert.equal(refresh.url, `${ORIGIN}/api/halvo/app-session/refresh`);
  assert.deepEqual(JSON.parse(refresh.body), { requestId: STORED_ID });
  assert.deepEqual(refresh.headers, {
    "Content-Type": "application/json",
    "X-Halvo-Identity": '{"id":"user-1","workspaceId":"workspace-1"}',
  });
  // The session is read again after the renewal, and the identifier is gone.
  assert.equal(page.requests[3].url, `${ORIGIN}/api/halvo/session`);
  assert.equal(page.window.sessionStorage.items.has(REQUEST_ID_KEY), false);
});

test("a missing or malformed stored identifier is replaced by a new one that is kept until the renewal succeeds", async (t) => {
  const cases = [
    { name: "none stored", stored: undefined },
    { name: "too short", stored: "short-id" },
    { name: "a character outside the pattern", stored: "stored.request.id.0123456789" },
    { name: "too long", stored: "x".repeat(101) },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const sessionStorage = c.stored === undefined ? {} : { [REQUEST_ID_KEY]: c.stored };
      const page = renewingPage({ status: 500 }, { sessionStorage });

      const result = await page.run({ renewalRequestId: "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d" });

      assert.deepEqual(result, { state: "sessionUnavailable", status: 503 });
      assert.deepEqual(JSON.parse(page.requests[2].body), { requestId: NEW_ID });
      assert.equal(page.window.sessionStorage.items.get(REQUEST_ID_KEY), NEW_ID);
      // Without an expected identity the renewal names no account.
      assert.equal("X-Halvo-Identity" in page.requests[2].headers, false);
    });
  }
});

test("the in-page renewal's outcome decides the state", async (t) => {
  const cases = [
    { name: "401", answer: { status: 401 }, status: 401 },
    { name: "403", answer: { status: 403 }, status: 403 },
    { name: "428", answer: { status: 428 }, status: 428 },
    { name: "500", answer: { status: 500 }, status: 503 },
    { name: "another protocol", answer: { status: 200, body: { protocol: "v2", identity: ACCOUNT } }, status: 503 },
    { name: "no workspace", answer: { status: 200, body: { protocol: PROTOCOL, identity: { id: "user-1" } } }, status: 503 },
    { name: "empty id", answer: { status: 200, body: { protocol: PROTOCOL, identity: { id: "", workspaceId: "w" } } }, status: 503 },
    { name: "no body", answer: { status: 200, body: null }, status: 503 },
    {
      name: "another account",
      answer: { status: 200, body: { protocol: PROTOCOL, identity: { id: "user-2", workspaceId: "workspace-1" } } },
      status: 403,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = renewingPage(c.answer, { sessionStorage: { [REQUEST_ID_KEY]: STORED_ID } });

      const result = await page.run({ renewalRequestId: "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d", expectedIdentity: ACCOUNT });

      assert.deepEqual(result, { state: "sessionUnavailable", status: c.status });
      assert.equal(page.requests.length, 3);
      // Only a successful renewal gives the identifier up.
      assert.equal(page.window.sessionStorage.items.get(REQUEST_ID_KEY), STORED_ID);
    });
  }
});

test("without navigator locks or session storage the renewal still runs", async () => {
  const page = renewingPage(renewedAnswer, { noLocks: true, sessionStorageFails: true });

  const result = await page.run({ renewalRequestId: "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d" });

  assert.equal(result.state, "connected");
  assert.deepEqual(page.lockNames, []);
  assert.deepEqual(JSON.parse(page.requests[2].body), { requestId: NEW_ID });
});

test("a page still signed out after the renewal is signed out", async () => {
  const page = makePage({
    "GET /api/halvo/app-session/config": { status: 200, body: { protocol: PROTOCOL } },
    "GET /api/halvo/session": [signedOut, signedOut],
    "POST /api/halvo/app-session/refresh": renewedAnswer,
  });
  assert.deepEqual(await page.run({ renewalRequestId: "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d" }), {
    state: "signedOut",
  });
});

test("the notification policy comes from the web application's saved preferences of the account", async (t) => {
  const storageKey = 'halvo.notifications.["workspace-1","user-1"]';
  const all = { enabled: true, scope: "all", previews: true };
  const none = { enabled: false, scope: "dm", previews: false };
  const cases = [
    { name: "policy of the account", policy: () => ({ identity: ACCOUNT, preferences: all }), expected: all },
    {
      name: "policy of another account",
      policy: () => ({ identity: { id: "user-2", workspaceId: "workspace-1" }, preferences: all }),
      expected: none,
    },
    {
      name: "policy function that throws",
      policy: () => {
        throw new Error("not ready");
      },
      expected: none,
    },
    { name: "stored preferences", localStorage: { [storageKey]: JSON.stringify(all) }, expected: all },
    { name: "nothing stored", expected: none },
    { name: "unparsable", localStorage: { [storageKey]: "{" }, expected: none },
    {
      name: "values that are not exactly true or all",
      localStorage: { [storageKey]: JSON.stringify({ enabled: "true", scope: "channels", previews: 1 }) },
      expected: none,
    },
    {
      name: "stored under another account's key",
      localStorage: { 'halvo.notifications.["workspace-1","user-2"]': JSON.stringify(all) },
      expected: none,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = makePage(
        { "GET /api/halvo/session": signedIn, "POST /api/halvo/native/v1/session": registered },
        { policy: c.policy, localStorage: c.localStorage },
      );

      const result = await page.run();

      assert.deepEqual(result.notificationPolicy, c.expected);
      assert.deepEqual(JSON.parse(nativeRequest(page).body).notificationPolicy, c.expected);
    });
  }
});

test("a refused native session request is reported with the identity and its status", async () => {
  const page = makePage({ "GET /api/halvo/session": signedIn, "POST /api/halvo/native/v1/session": { status: 500 } });
  assert.deepEqual(await page.run(), { state: "unavailable", identity: ACCOUNT, status: 500 });
});

test("with renewal supported, a session without the renewal protocol is refused", async () => {
  const page = makePage({
    "GET /api/halvo/app-session/config": { status: 200, body: { protocol: PROTOCOL } },
    "GET /api/halvo/session": signedIn,
    "POST /api/halvo/native/v1/session": registered,
  });
  assert.deepEqual(await page.run({ renewalRequestId: "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d" }), {
    state: "sessionUnavailable",
    status: 503,
  });
});

test("an identity beyond ASCII travels in the header as JSON escapes", async () => {
  const account = { id: "zoë-1", workspaceId: "werkstatt-✓" };
  const page = makePage({
    "GET /api/halvo/session": { status: 200, body: { identity: account } },
    "POST /api/halvo/native/v1/session": registered,
  });

  await page.run();

  const header = nativeRequest(page).headers["X-Halvo-Identity"];
  assert.equal(header, '{"id":"zo\\u00eb-1","workspaceId":"werkstatt-\\u2713"}');
  assert.match(header, /^[\x20-\x7e]*$/);
  assert.deepEqual(JSON.parse(header), account);
});

test("failures of the network or of the answers reject the script", async (t) => {
  const cases = [
    { name: "network failure", route: "fail" },
    { name: "unparsable JSON", route: { status: 200, body: "{identity" } },
    { name: "empty answer", route: { status: 200, body: "" } },
    { name: "answer over the read cap", route: { status: 200, body: JSON.stringify({ pad: "x".repeat(1048576) }) } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = makePage({ "GET /api/halvo/session": c.route });
      await assert.rejects(page.run());
      assert.ok(page.timers.every((timer) => timer.cleared));
    });
  }
});

test("a request that does not answer within 12 seconds is aborted and rejects the script", async () => {
  const page = makePage({ "GET /api/halvo/session": "pending" });
  const running = page.run();
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(page.timers.length, 1);
  assert.equal(page.timers[0].delay, 12000);

  page.timers[0].callback();

  await assert.rejects(running);
});
