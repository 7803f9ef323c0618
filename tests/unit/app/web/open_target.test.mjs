// The open-target page script, run against a stubbed window and fake timers, exactly as the
// native side builds it: the native builder (HalvoWebOrigins::openTargetScript) puts the target's
// JSON literal in place of the placeholder in src/app/web/open_target.js, and the small program
// named by HALVO_OPEN_TARGET_SCRIPT (which ctest sets) writes its output for the targets asked.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const template = readFileSync(
  new URL("../../../../src/app/web/open_target.js", import.meta.url),
  "utf8",
);
const placeholder = "__HALVO_OPEN_TARGET__";

// The scripts the native builder makes for `targets` ({kind, id} each), null where it refuses.
function nativeScripts(targets) {
  const builder = process.env.HALVO_OPEN_TARGET_SCRIPT;
  assert.ok(builder, "HALVO_OPEN_TARGET_SCRIPT must name the native script builder (ctest sets it)");
  return JSON.parse(execFileSync(builder, { input: JSON.stringify(targets) }).toString("utf8"));
}

function openTargetScript(kind, id) {
  const [script] = nativeScripts([{ kind, id }]);
  assert.equal(typeof script, "string", `the builder refused ${JSON.stringify({ kind, id })}`);
  return script;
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

test("the native builder puts the literal its own test pins in the placeholder's place", () => {
  const [before, after] = template.split(placeholder);
  const literal = String.raw`{"id":"q\"<\/script>\u2028\\","kind":"message"}`;
  assert.equal(openTargetScript("message", 'q"</script>\u2028\\'), before + literal + after);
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
  const scripts = nativeScripts(ids.map((id) => ({ kind: "message", id })));
  assert.equal(scripts.length, ids.length);
  ids.forEach((id, index) => {
    const script = scripts[index];
    assert.equal(typeof script, "string", JSON.stringify(id));
    const page = fakePage();
    page.defineOpen();
    page.run(script);
    assert.deepEqual(page.opened, [{ id, kind: "message" }], JSON.stringify(id));
    assert.equal(page.context.pwned, undefined, JSON.stringify(id));
  });
});
