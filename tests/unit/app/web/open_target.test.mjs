// The open-target page script, run against a stubbed window and fake timers. The native side
// builds the script by putting the target's JSON literal in place of the placeholder in
// src/app/web/open_target.js; `targetLiteral` below writes that literal the way it does
// (compact JSON, members in key order, "/" as "\/", U+2028 and U+2029 as escapes), and the C++
// unit test of the script builder pins the same literal for the same hostile identifier.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const template = readFileSync(
  new URL("../../../../src/app/web/open_target.js", import.meta.url),
  "utf8",
);
const placeholder = "__HALVO_OPEN_TARGET__";

function targetLiteral(kind, id) {
  return JSON.stringify({ id, kind })
    .replace(/\//g, "\\/")
    .replace(/\u2028/g, "\\u2028")
    .replace(/\u2029/g, "\\u2029");
}

function openTargetScript(kind, id) {
  // A function as replacement, so that "$&" and the like in an identifier stay literal text.
  return template.replace(placeholder, () => targetLiteral(kind, id));
}

// A page whose clock moves only when the test says so.
function fakePage() {
  const opened = [];
  const timers = [];
  let now = 0;
  const window = {};
  const context = vm.createContext({
    window,
    setTimeout(callback, delay) {
      timers.push({ at: now + delay, callback });
      timers.sort((a, b) => a.at - b.at);
      return timers.length;
    },
  });
  return {
    window,
    context,
    opened,
    defineOpen() {
      window.__halvoOpen = (target) => {
        // The target was made in the page's realm; a copy made here compares by value.
        opened.push({ ...target });
      };
    },
    run(source) {
      vm.runInContext(source, context);
    },
    // Runs the next timer; answers false when none is pending.
    fireNext() {
      const timer = timers.shift();
      if (!timer) return false;
      now = timer.at;
      timer.callback();
      return true;
    },
    get now() {
      return now;
    },
    get pending() {
      return timers.length;
    },
  };
}

test("the template holds the placeholder exactly once", () => {
  assert.equal(template.split(placeholder).length, 2);
});

test("opens at once when the page function exists", () => {
  const page = fakePage();
  page.defineOpen();
  page.run(openTargetScript("message", "m-1"));
  assert.deepEqual(page.opened, [{ id: "m-1", kind: "message" }]);
  assert.equal(page.pending, 0);
});

test("opens on the attempt after the page function appears", () => {
  const page = fakePage();
  page.run(openTargetScript("call", "c-1"));
  for (let i = 0; i < 3; i += 1) assert.ok(page.fireNext());
  assert.deepEqual(page.opened, []);
  assert.equal(page.now, 600);
  page.defineOpen();
  assert.ok(page.fireNext());
  assert.equal(page.now, 800);
  assert.deepEqual(page.opened, [{ id: "c-1", kind: "call" }]);
  assert.equal(page.pending, 0);
});

test("the fiftieth attempt still opens", () => {
  const page = fakePage();
  page.run(openTargetScript("event", "e-1"));
  for (let attempt = 2; attempt < 50; attempt += 1) assert.ok(page.fireNext());
  page.defineOpen();
  assert.ok(page.fireNext());
  assert.equal(page.now, 49 * 200);
  assert.deepEqual(page.opened, [{ id: "e-1", kind: "event" }]);
});

test("gives up after fifty attempts without a word", () => {
  const page = fakePage();
  page.run(openTargetScript("message", "m-1"));
  let fired = 0;
  while (page.fireNext()) fired += 1;
  assert.equal(fired, 49);
  assert.equal(page.now, 9800);
  page.defineOpen();
  assert.equal(page.fireNext(), false);
  assert.deepEqual(page.opened, []);
});

test("the literal matches the one the native builder is pinned to", () => {
  assert.equal(
    targetLiteral("message", 'q"</script>\u2028\\'),
    String.raw`{"id":"q\"<\/script>\u2028\\","kind":"message"}`,
  );
});

test("hostile identifiers reach the page unchanged and run nothing", () => {
  const ids = [
    'q"</script>\u2028\\',
    '"',
    "'",
    "`${globalThis.pwned = 1}`",
    "</script><script>globalThis.pwned = 1</script>",
    "\u2028globalThis.pwned = 1\u2029",
    "\\",
    '\\"}); globalThis.pwned = 1; ({"',
    '"}; globalThis.pwned = 1; //',
    "$& $' $` $$",
    "line\nbreak\r\ttab\u0000nul",
    "🇫🇷 e\u0301",
  ];
  for (const id of ids) {
    const page = fakePage();
    page.defineOpen();
    page.run(openTargetScript("message", id));
    assert.deepEqual(page.opened, [{ id, kind: "message" }], JSON.stringify(id));
    assert.equal(page.context.pwned, undefined, JSON.stringify(id));
  }
});
