// The bridge's page script, run against a stubbed window and a fake interval timer.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const source = readFileSync(new URL("../../../../src/app/web/halvo_bridge.js", import.meta.url), "utf8");

// A page with or without the message handler, whose interval ticks when the test says so.
function page({ withHandler = true, throwingHandler = false } = {}) {
  const posted = [];
  const intervals = [];
  const window = {};
  if (withHandler) {
    window.webkit = {
      messageHandlers: {
        halvoNative: {
          postMessage(message) {
            if (throwingHandler) throw new Error("gone");
            // Copied out of the page's realm so that it compares by value.
            posted.push(JSON.parse(JSON.stringify(message)));
          },
        },
      },
    };
  }
  const context = vm.createContext({
    window,
    setInterval(callback, delay) {
      intervals.push({ callback, delay });
      return intervals.length;
    },
  });
  vm.runInContext(source, context);
  return {
    window,
    posted,
    intervals,
    tick() {
      for (const interval of intervals) interval.callback();
    },
  };
}

test("announces call windows and the incoming-call overlay", () => {
  const { window } = page();
  assert.equal(window.__halvoNativeCallWindows, 1);
  assert.equal(window.__halvoNativeIncomingCallOverlay, 1);
  assert.equal(typeof window.halvoNativeNotify, "function");
});

test("polls the unread count once a second and reports changes only", () => {
  const bridge = page();
  assert.deepEqual(
    bridge.intervals.map((interval) => interval.delay),
    [1000],
  );
  // Absent counts as 0 and is reported at the first tick.
  bridge.tick();
  bridge.tick();
  assert.deepEqual(bridge.posted, [{ kind: "unread", count: 0 }]);

  let last = 0;
  const cases = [
    ["7", 7],
    [3.9, 3],
    [false, 0],
    [null, 0],
    ["many", 0],
    [-2.5, -2],
    [2 ** 32 + 5, 5],
    [{}, 0],
    [12, 12],
  ];
  for (const [value, count] of cases) {
    bridge.posted.length = 0;
    bridge.window.__halvoUnread = value;
    bridge.tick();
    const expected = count === last ? [] : [{ kind: "unread", count }];
    assert.deepEqual(bridge.posted, expected, `__halvoUnread = ${String(value)}`);
    last = count;
  }
  bridge.posted.length = 0;
  bridge.tick();
  assert.deepEqual(bridge.posted, []);
});

test("a value that cannot become a number counts as 0", () => {
  const bridge = page();
  bridge.window.__halvoUnread = Symbol("unread");
  bridge.tick();
  assert.deepEqual(bridge.posted, [{ kind: "unread", count: 0 }]);
});

test("halvoNativeNotify posts a cut title and body and never a target", () => {
  const bridge = page();
  const notify = bridge.window.halvoNativeNotify;
  notify();
  notify(null);
  notify({ body: "no title" });
  notify({ title: 5 });
  assert.deepEqual(bridge.posted, []);

  notify({ title: "t".repeat(200), body: "b".repeat(300), target: { kind: "message", id: "m1" } });
  notify({ title: "Ana", body: 4 });
  assert.deepEqual(bridge.posted, [
    { kind: "notify", title: "t".repeat(120), body: "b".repeat(240) },
    { kind: "notify", title: "Ana", body: "" },
  ]);
});

test("a page without the handler, or a failing one, is left alone", () => {
  for (const options of [{ withHandler: false }, { throwingHandler: true }]) {
    const bridge = page(options);
    assert.doesNotThrow(() => bridge.tick());
    assert.doesNotThrow(() => bridge.window.halvoNativeNotify({ title: "x" }));
  }
});
