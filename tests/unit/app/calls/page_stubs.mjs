// Stubbed page globals for the incoming-call page scripts: a window with the web application's
// notification policy and location, fetch, local storage and timers, all recording what the
// script did. Each script runs as the body of an async function, as the web view runs it.
import { readFileSync } from "node:fs";
import vm from "node:vm";

export const origin = "https://chat.example";
export const user = { id: "user-1", workspaceId: "workspace-1" };

export function scriptBody(name) {
  return readFileSync(new URL(`../../../../src/app/calls/${name}`, import.meta.url), "utf8");
}

// A response whose body arrives in `chunks` (Uint8Arrays), or as the UTF-8 of `text`.
export function response({ status = 200, headers = {}, text = "", chunks } = {}) {
  const parts = chunks ?? [new TextEncoder().encode(text)];
  const lowered = Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), v]));
  const record = { bodyCancelled: false, readerCancelled: false, readsLeft: parts.length };
  let next = 0;
  return {
    record,
    ok: status >= 200 && status < 300,
    status,
    headers: { get: (name) => (name.toLowerCase() in lowered ? lowered[name.toLowerCase()] : null) },
    body: {
      getReader() {
        return {
          async read() {
            if (next < parts.length) {
              record.readsLeft -= 1;
              return { done: false, value: parts[next++] };
            }
            return { done: true, value: undefined };
          },
          cancel() {
            record.readerCancelled = true;
            return Promise.resolve();
          },
        };
      },
      cancel() {
        record.bodyCancelled = true;
        return Promise.resolve();
      },
    },
  };
}

export function jsonResponse(value, extra = {}) {
  return response({ headers: { "Content-Type": "application/json; charset=utf-8" }, text: JSON.stringify(value), ...extra });
}

// A page whose clock reads `now`, whose policy names `policyUser` (without `withPolicy`, the
// page has no policy function),
// whose fetch answers with `answer(url, options)`, and whose local storage holds `storage`.
export function makePage({ now = 1_800_000_000_000, withPolicy = true, policyUser = user, answer, storage = {} } = {}) {
  const fetches = [];
  const timers = [];
  const page = {
    fetches,
    timers,
    policyUser,
    storageReads: [],
  };
  const window = { location: { origin } };
  if (withPolicy) {
    window.__halvoNativeNotificationPolicy = () => ({ identity: page.policyUser, previews: true });
  }
  const context = vm.createContext({
    window,
    fetch: async (url, options) => {
      fetches.push({ url, options });
      return answer(url, options);
    },
    localStorage: {
      getItem(key) {
        page.storageReads.push(key);
        return Object.prototype.hasOwnProperty.call(storage, key) ? storage[key] : null;
      },
    },
    AbortController,
    URL,
    TextDecoder,
    btoa,
    setTimeout(callback, delay) {
      timers.push({ callback, delay, cleared: false });
      return timers.length;
    },
    clearTimeout(id) {
      if (timers[id - 1]) timers[id - 1].cleared = true;
    },
  });
  vm.runInContext(`Date.now = () => ${now};`, context);
  page.window = window;
  page.run = async (name, args) => {
    const parameters = Object.keys(args);
    const fn = vm.runInContext(`(async function (${parameters.join(", ")}) {\n${scriptBody(name)}\n})`, context);
    const result = await fn(...parameters.map((key) => vm.runInContext(`(${JSON.stringify(args[key])})`, context)));
    // What reaches the native side: the result as JSON.
    return result === undefined ? null : JSON.parse(JSON.stringify(result));
  };
  return page;
}
