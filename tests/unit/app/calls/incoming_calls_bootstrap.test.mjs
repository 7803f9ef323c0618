// The bootstrap page script of the incoming-call poller, against stubbed page globals.
import { test } from "node:test";
import assert from "node:assert/strict";

import { jsonResponse, makePage, response, user } from "./page_stubs.mjs";

const now = 1_800_000_000_000;
const script = "incoming_calls_bootstrap.js";

function aCall(overrides = {}) {
  return {
    id: "room-1",
    channelId: "dm-1",
    callerId: "ada",
    participants: 1,
    startedAt: now - 5_000,
    ...overrides,
  };
}

function anAnswer({ calls = [aCall()], channels, members, identity = user } = {}) {
  return {
    identity,
    calls,
    channels: channels ?? [
      { id: "dm-1", kind: "dm", muted: false, members: [user.id, "ada"] },
      { id: "dm-2", kind: "dm", muted: false, members: [user.id, "bob"] },
    ],
    members: members ?? [
      { id: "ada", name: "Ada Byron", avatar: { updatedAt: 17 } },
      { id: "bob", name: "Bob", avatar: null },
    ],
  };
}

// Runs the script against a server that answers `body` (an answer object), or as `answer` says.
async function run({ body, ...options } = {}, args = { identity: user }) {
  const page = makePage({ now, answer: () => jsonResponse(body === undefined ? anAnswer() : body), ...options });
  const result = await page.run(script, args);
  return { page, result };
}

test("answers null without asking the server unless the policy names the same user", async () => {
  const cases = [
    { withPolicy: false },
    { policyUser: null },
    { policyUser: { id: "user-2", workspaceId: "workspace-1" } },
    { policyUser: { id: "user-1" } },
  ];
  for (const options of cases) {
    const { page, result } = await run(options);
    assert.equal(result, null, JSON.stringify(options));
    assert.equal(page.fetches.length, 0);
  }
});

test("fetches the bootstrap with the page's cookies, no redirects, no cache and a four-second abort", async () => {
  const { page, result } = await run();
  assert.equal(page.fetches.length, 1);
  const { url, options } = page.fetches[0];
  assert.equal(url, "/api/halvo/bootstrap");
  assert.equal(options.method, "GET");
  assert.equal(options.credentials, "same-origin");
  assert.equal(options.redirect, "error");
  assert.equal(options.cache, "no-store");
  assert.equal(options.headers.Accept, "application/json");
  assert.equal(options.headers["X-Halvo-Identity"], '{"id":"user-1","workspaceId":"workspace-1"}');
  assert.equal(page.timers.length, 1);
  assert.equal(page.timers[0].delay, 4000);
  assert.equal(page.timers[0].cleared, true);
  assert.equal(options.signal.aborted, false);
  assert.deepEqual(result, {
    account: { id: "user-1", workspaceId: "workspace-1" },
    calls: [
      {
        roomId: "room-1",
        channelId: "dm-1",
        startedAt: now - 5_000,
        expiresAt: now + 55_000,
        callerName: "Ada Byron",
        callerAvatarPath: "/api/halvo/members/ada/avatar?v=17",
      },
    ],
  });
});

test("the abort timer aborts the request, and the failure is not caught", async () => {
  const page = makePage({
    now,
    answer: (url, options) =>
      new Promise((resolve, reject) => {
        options.signal.addEventListener("abort", () => reject(new Error("AbortError")));
      }),
  });
  const running = page.run(script, { identity: user });
  await new Promise((resolve) => setImmediate(resolve));
  page.timers[0].callback();
  await assert.rejects(running, /AbortError/);
});

test("a refused or mistyped answer gives null and its body is cancelled", async () => {
  for (const made of [
    () => jsonResponse(anAnswer(), { status: 500 }),
    () => jsonResponse(anAnswer(), { status: 302 }),
    () => response({ headers: { "Content-Type": "text/html" }, text: "<html>" }),
    () => response({ text: JSON.stringify(anAnswer()) }),
  ]) {
    const answered = made();
    const { result } = await run({ answer: () => answered });
    assert.equal(result, null);
    assert.equal(answered.record.bodyCancelled, true);
  }
});

test("reads at most one mebibyte and cancels the reader in every case", async () => {
  const text = JSON.stringify(anAnswer());
  const exact = new TextEncoder().encode(text + " ".repeat(1_048_576 - text.length));
  const halves = [exact.slice(0, 600_000), exact.slice(600_000)];
  const fits = response({ headers: { "content-type": "application/json" }, chunks: halves });
  assert.notEqual((await run({ answer: () => fits })).result, null);
  assert.equal(fits.record.readerCancelled, true);

  const over = response({ headers: { "content-type": "application/json" }, chunks: [...halves, new Uint8Array(1)] });
  assert.equal((await run({ answer: () => over })).result, null);
  assert.equal(over.record.readerCancelled, true);
});

test("invalid UTF-8 or JSON makes the script fail", async () => {
  for (const chunks of [[new Uint8Array([0x7b, 0xff, 0x7d])], [new TextEncoder().encode("{not json")]]) {
    const page = makePage({ now, answer: () => response({ headers: { "content-type": "application/json" }, chunks }) });
    await assert.rejects(page.run(script, { identity: user }));
  }
});

test("an answer for someone else, a policy that changed meanwhile or missing lists give null", async () => {
  const cases = [
    anAnswer({ identity: { id: "user-2", workspaceId: "workspace-1" } }),
    { ...anAnswer(), calls: undefined },
    { ...anAnswer(), channels: {} },
    { ...anAnswer(), members: "ada" },
    null,
  ];
  for (const answer of cases) {
    assert.equal((await run({ body: answer })).result, null, JSON.stringify(answer));
  }
  const page = makePage({
    now,
    answer: () => {
      page.policyUser = { id: "user-2", workspaceId: "workspace-1" };
      return jsonResponse(anAnswer());
    },
  });
  assert.equal(await page.run(script, { identity: user }), null);
});

test("keeps only one-to-one calls ringing for the user in an unmuted direct channel with the caller", async () => {
  const cases = [
    ["a call", aCall(), true],
    ["id empty", aCall({ id: "" }), false],
    ["id of 256 units", aCall({ id: "r".repeat(256) }), true],
    ["id of 257 units", aCall({ id: "r".repeat(257) }), false],
    ["id a number", aCall({ id: 7 }), false],
    ["channel id missing", aCall({ channelId: undefined }), false],
    ["caller missing", aCall({ callerId: undefined }), false],
    ["the user calling", aCall({ callerId: user.id }), false],
    ["two participants", aCall({ participants: 2 }), false],
    ["participants as text", aCall({ participants: "1" }), false],
    ["start as text", aCall({ startedAt: String(now - 5_000) }), false],
    ["start not an integer", aCall({ startedAt: now - 5_000.5 }), false],
    ["start zero", aCall({ startedAt: 0 }), false],
    ["start in the future", aCall({ startedAt: now + 1 }), false],
    ["start now", aCall({ startedAt: now }), true],
    ["rang a minute ago", aCall({ startedAt: now - 60_000 }), false],
    ["rang almost a minute ago", aCall({ startedAt: now - 59_999 }), true],
    ["not an object", null, false],
  ];
  for (const [name, call, kept] of cases) {
    const { result } = await run({ body: anAnswer({ calls: [call] }) });
    assert.equal(result.calls.length, kept ? 1 : 0, name);
  }

  const channelCases = [
    ["group channel", [{ id: "dm-1", kind: "group", muted: false, members: [user.id, "ada"] }], false],
    ["muted", [{ id: "dm-1", kind: "dm", muted: true, members: [user.id, "ada"] }], false],
    ["without the user", [{ id: "dm-1", kind: "dm", muted: false, members: ["ada"] }], false],
    ["without the caller", [{ id: "dm-1", kind: "dm", muted: false, members: [user.id] }], false],
    ["members not a list", [{ id: "dm-1", kind: "dm", muted: false, members: "ada" }], false],
    ["no such channel", [{ id: "dm-9", kind: "dm", muted: false, members: [user.id, "ada"] }], false],
    [
      "the first fitting channel counts",
      [
        { id: "dm-1", kind: "dm", muted: true, members: [user.id, "ada"] },
        { id: "dm-1", kind: "dm", muted: false, members: [user.id, "ada"] },
      ],
      true,
    ],
  ];
  for (const [name, channels, kept] of channelCases) {
    const { result } = await run({ body: anAnswer({ channels }) });
    assert.equal(result.calls.length, kept ? 1 : 0, name);
  }
});

test("leaves out calls the web application's own list says were dismissed", async () => {
  const key = 'halvo.notifications.["workspace-1","user-1"].call-previews';
  const started = now - 5_000;
  const item = { id: "room-1", startedAt: started, expiresAt: started + 60_000 };
  const cases = [
    ["a matching item", [item], 0],
    ["another start", [{ ...item, startedAt: started - 1, expiresAt: started + 59_999 }], 1],
    ["an expired item", [{ ...item, startedAt: now - 60_000, expiresAt: now }], 1],
    ["an item whose ring is not a minute", [{ ...item, expiresAt: started + 1 }], 1],
    ["an item among others that are broken", [null, 7, { id: 1 }, item], 0],
    ["a list of 65 items", Array(65).fill(item), 1],
    ["a list of 64 items", Array(64).fill(item), 0],
  ];
  for (const [name, list, count] of cases) {
    const { page, result } = await run({ storage: { [key]: JSON.stringify(list) } });
    assert.equal(result.calls.length, count, name);
    assert.deepEqual(page.storageReads, [key]);
  }
  const tooLong = JSON.stringify([item]).padEnd(32_769, " ");
  for (const stored of [tooLong, "not json", "{}"]) {
    assert.equal((await run({ storage: { [key]: stored } })).result.calls.length, 1);
  }
});

test("newest first, ties by id, each room and start once, at most eight", async () => {
  const calls = [
    aCall({ id: "b", startedAt: now - 1_000 }),
    aCall({ id: "a", startedAt: now - 1_000 }),
    aCall({ id: "old", startedAt: now - 9_000 }),
    aCall({ id: "a", startedAt: now - 1_000, channelId: "dm-2", callerId: "bob" }),
    aCall({ id: "new", startedAt: now - 10 }),
  ];
  const { result } = await run({ body: anAnswer({ calls }) });
  assert.deepEqual(
    result.calls.map((c) => [c.roomId, c.channelId]),
    [
      ["new", "dm-1"],
      ["a", "dm-1"],
      ["b", "dm-1"],
      ["old", "dm-1"],
    ],
  );

  const many = Array.from({ length: 12 }, (_, i) => aCall({ id: `r${i}`, startedAt: now - 1_000 - i }));
  const { result: capped } = await run({ body: anAnswer({ calls: many }) });
  assert.deepEqual(
    capped.calls.map((c) => c.roomId),
    ["r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"],
  );
});

test("names the caller from the members list and builds the picture path", async () => {
  const long = "x" + "\u{1F600}".repeat(60); // 121 code units; the cut falls inside a pair
  const cases = [
    [{ id: "ada", name: "Ada Byron", avatar: { updatedAt: 0 } }, "Ada Byron", "/api/halvo/members/ada/avatar?v=0"],
    [{ id: "ada", name: "", avatar: { updatedAt: 1 } }, "Your teammate", "/api/halvo/members/ada/avatar?v=1"],
    [{ id: "ada", name: null }, "Your teammate", null],
    [{ id: "ada" }, "Your teammate", null],
    [{ id: "ada", name: 42, avatar: { updatedAt: -1 } }, "42", null],
    [{ id: "ada", name: "<b>x</b> &amp;", avatar: { updatedAt: 1.5 } }, "<b>x</b> &amp;", null],
    [{ id: "ada", name: "Ada", avatar: { updatedAt: "3" } }, "Ada", null],
    [{ id: "ada", name: "r".repeat(130), avatar: {} }, "r".repeat(120), null],
    [{ id: "ada", name: long }, long.slice(0, 120), null],
  ];
  for (const [member, name, path] of cases) {
    const { result } = await run({ body: anAnswer({ members: [null, member] }) });
    assert.equal(result.calls[0].callerName, name, JSON.stringify(member));
    assert.equal(result.calls[0].callerAvatarPath, path, JSON.stringify(member));
  }
  assert.equal(long.slice(0, 120).at(-1), "\uD83D");

  const { result: nobody } = await run({ body: anAnswer({ members: [] }) });
  assert.equal(nobody.calls[0].callerName, "Your teammate");

  const slashed = anAnswer({
    calls: [aCall({ callerId: "a/b?c" })],
    channels: [{ id: "dm-1", kind: "dm", muted: false, members: [user.id, "a/b?c"] }],
    members: [{ id: "a/b?c", name: "Ada", avatar: { updatedAt: 5 } }],
  });
  const { result: encoded } = await run({ body: slashed });
  assert.equal(encoded.calls[0].callerAvatarPath, "/api/halvo/members/a%2Fb%3Fc/avatar?v=5");
});

test("network errors are not caught", async () => {
  const page = makePage({ now, answer: () => Promise.reject(new TypeError("Load failed")) });
  await assert.rejects(page.run(script, { identity: user }), /Load failed/);
  assert.equal(page.timers[0].cleared, true);
});
