// The avatar page script of the incoming-call poller, against stubbed page globals.
import { test } from "node:test";
import assert from "node:assert/strict";

import { makePage, origin, response, user } from "./page_stubs.mjs";

const script = "incoming_calls_avatar.js";
const path = "/api/halvo/members/ada/avatar?v=3";

function picture(bytes, headers = { "Content-Type": "image/png" }) {
  return response({ headers, chunks: [bytes] });
}

async function run({ args = { identity: user, path }, answer = () => picture(new Uint8Array([1, 2, 3])), ...rest } = {}) {
  const page = makePage({ answer, ...rest });
  const result = await page.run(script, args);
  return { page, result };
}

test("answers null without fetching unless the policy names the same user", async () => {
  for (const options of [{ withPolicy: false }, { policyUser: { id: "user-1", workspaceId: "workspace-2" } }]) {
    const { page, result } = await run(options);
    assert.equal(result, null);
    assert.equal(page.fetches.length, 0);
  }
});

test("fetches only a member's avatar on the page's own origin", async () => {
  const refused = [
    "https://elsewhere.example/api/halvo/members/ada/avatar?v=3",
    "//elsewhere.example/api/halvo/members/ada/avatar?v=3",
    "/api/halvo/members/ada/avatar?v=3#x",
    "/api/halvo/members/ada/avatar?v=3&v=4",
    "/api/halvo/members/ada/avatar?w=3",
    "/api/halvo/members/ada/avatar",
    "/api/halvo/members/a/b/avatar?v=3",
    "/api/halvo/members//avatar?v=3",
    "/api/halvo/members/ada/avatar/?v=3",
    "/api/halvo/members/ada/../../bootstrap?v=3",
  ];
  for (const candidate of refused) {
    const { page, result } = await run({ args: { identity: user, path: candidate } });
    assert.equal(result, null, candidate);
    assert.equal(page.fetches.length, 0, candidate);
  }
  // An encoded slash passes here; the native check, which sees it decoded, refuses it first.
  const { page } = await run({ args: { identity: user, path: "/api/halvo/members/a%2Fb/avatar?v=3" } });
  assert.equal(page.fetches[0].url, `${origin}/api/halvo/members/a%2Fb/avatar?v=3`);
});

test("fetches with the page's cookies, no redirects, no cache, image types and a five-second abort", async () => {
  const { page, result } = await run();
  const { url, options } = page.fetches[0];
  assert.equal(url, `${origin}${path}`);
  assert.equal(options.credentials, "same-origin");
  assert.equal(options.redirect, "error");
  assert.equal(options.cache, "no-store");
  assert.equal(options.headers.Accept, "image/png,image/jpeg,image/webp");
  assert.equal(page.timers[0].delay, 5000);
  assert.equal(page.timers[0].cleared, true);
  assert.deepEqual(result, { account: user, image: "AQID" });
});

test("takes PNG, JPEG and WebP by the media type before its parameters, and nothing else", async () => {
  const cases = [
    [{ "Content-Type": "image/png" }, true],
    [{ "Content-Type": " Image/JPEG ; q=1" }, true],
    [{ "Content-Type": "image/webp" }, true],
    [{ "Content-Type": "image/gif" }, false],
    [{ "Content-Type": "image/svg+xml" }, false],
    [{}, false],
    [{ "Content-Type": "image/png", "Content-Length": "262145" }, false],
    [{ "Content-Type": "image/png", "Content-Length": "262144" }, true],
    [{ "Content-Type": "image/png", "Content-Length": "unknown" }, true],
  ];
  for (const [headers, taken] of cases) {
    const answered = picture(new Uint8Array([1, 2, 3]), headers);
    const { result } = await run({ answer: () => answered });
    assert.equal(result !== null, taken, JSON.stringify(headers));
    if (!taken) assert.equal(answered.record.bodyCancelled, true, JSON.stringify(headers));
  }
  const failed = response({ status: 404, headers: { "Content-Type": "image/png" }, text: "x" });
  assert.equal((await run({ answer: () => failed })).result, null);
  assert.equal(failed.record.bodyCancelled, true);
});

test("reads at most 262,144 bytes, none is no picture, and the reader is cancelled in every case", async () => {
  const exact = response({ headers: { "Content-Type": "image/png" }, chunks: [new Uint8Array(200_000), new Uint8Array(62_144)] });
  const { result } = await run({ answer: () => exact });
  assert.equal(result.image.length, 349_528);
  assert.equal(exact.record.readerCancelled, true);

  const over = response({ headers: { "Content-Type": "image/png" }, chunks: [new Uint8Array(262_144), new Uint8Array(1)] });
  assert.equal((await run({ answer: () => over })).result, null);
  assert.equal(over.record.readerCancelled, true);

  const empty = response({ headers: { "Content-Type": "image/png" }, chunks: [] });
  assert.equal((await run({ answer: () => empty })).result, null);
  assert.equal(empty.record.readerCancelled, true);
});

test("a policy that changed while the picture loaded gives null", async () => {
  const page = makePage({
    answer: () => {
      page.policyUser = { id: "user-2", workspaceId: "workspace-1" };
      return picture(new Uint8Array([1]));
    },
  });
  assert.equal(await page.run(script, { identity: user, path }), null);
});

test("encodes every byte value in base64, across the 8,192-byte steps", async () => {
  const bytes = new Uint8Array(20_000).map((_, i) => (i * 37) % 256);
  const chunks = [bytes.slice(0, 8_191), bytes.slice(8_191, 8_193), bytes.slice(8_193)];
  const { result } = await run({ answer: () => response({ headers: { "Content-Type": "image/webp" }, chunks }) });
  assert.equal(result.image, Buffer.from(bytes).toString("base64"));
});

test("network errors and the abort are not caught", async () => {
  const page = makePage({ answer: () => Promise.reject(new TypeError("Load failed")) });
  await assert.rejects(page.run(script, { identity: user, path }), /Load failed/);
});
