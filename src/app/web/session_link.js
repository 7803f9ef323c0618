// The link script. Runs inside the main web view as the body of an async function with the named
// arguments deviceId, bundleId, platform, environment (strings), renewalRequestId (a string, or
// null when the device cannot renew its installation) and expectedIdentity ({id, workspaceId} of
// the account the native side last saw, or null). It asks the web application who is signed in,
// renews the web session inside the page when the server supports installation renewal and the
// sign-in has lapsed, and registers this device with the native session endpoint. It answers one
// object whose "state" is "connected", "signedOut", "sessionUnavailable" or "unavailable".
//
// Every request goes to the page's own origin with the page's cookies ("same-origin"), bypasses
// the cache, refuses redirects and is given up after 12 s; answers larger than the read cap are
// refused. A network failure, a time-out, a refused redirect, an oversized answer or unparsable
// JSON rejects the whole script.
const renewalProtocol = "halvo-installation-renewal-v1";
const requestTimeout = 12000;
const maxAnswerBytes = 1048576;
const refreshRequestKey = "halvo.installation-refresh-request-v1";
const refreshLockName = "halvo-installation-refresh-v1";
const requestIdPattern = /^[A-Za-z0-9_-]{16,100}$/;
const expiredStatuses = [401, 403, 428];
// Paths are resolved against the page's origin itself, never against the document's base URL,
// which the page could point elsewhere.
const origin = window.location.origin;

function isSuccess(status) {
  return status >= 200 && status <= 299;
}

async function readCapped(response) {
  if (!response.body) return "";
  const reader = response.body.getReader();
  const chunks = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.byteLength;
    if (total > maxAnswerBytes) {
      reader.cancel().catch(() => {});
      throw new Error("The answer is larger than the link accepts.");
    }
    chunks.push(value);
  }
  const bytes = new Uint8Array(total);
  let offset = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, offset);
    offset += chunk.byteLength;
  }
  return new TextDecoder().decode(bytes);
}

// One request: its status and, for a success status, its body parsed as JSON. The time-out
// covers reading the body as well.
async function request(path, init) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), requestTimeout);
  try {
    const response = await fetch(new URL(path, origin).href, {
      ...init,
      credentials: "same-origin",
      cache: "no-store",
      redirect: "error",
      signal: controller.signal,
    });
    if (!isSuccess(response.status)) {
      if (response.body) response.body.cancel().catch(() => {});
      return { status: response.status };
    }
    return { status: response.status, body: JSON.parse(await readCapped(response)) };
  } finally {
    clearTimeout(timer);
  }
}

// The JSON text of a value for a request header. Header values travel as bytes, so every
// character beyond ASCII is written as a JSON escape: the server reads the same value, and an
// identifier with such characters cannot make the request fail in the page.
function headerJson(value) {
  return JSON.stringify(value).replace(
    /[\u007f-\uffff]/g,
    (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"),
  );
}

function isNonEmptyString(value) {
  return typeof value === "string" && value.length > 0;
}

function newRequestId() {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// Renews the web session inside the page; answers 200 or the status that stopped it. The
// identifier in session storage survives a reload, so a renewal interrupted mid-request is
// repeated with the same identifier and the server can recognise it.
async function renewInPage() {
  let requestId = null;
  try {
    requestId = window.sessionStorage.getItem(refreshRequestKey);
  } catch (_) {
    requestId = null;
  }
  if (typeof requestId !== "string" || !requestIdPattern.test(requestId)) {
    requestId = newRequestId();
    try {
      window.sessionStorage.setItem(refreshRequestKey, requestId);
    } catch (_) {
      // The renewal goes ahead; only its repetition after a reload is lost.
    }
  }
  const headers = { "Content-Type": "application/json" };
  if (expectedIdentity) headers["X-Halvo-Identity"] = headerJson(expectedIdentity);
  const answer = await request("/api/halvo/app-session/refresh", {
    method: "POST",
    headers,
    body: JSON.stringify({ requestId }),
  });
  if (!isSuccess(answer.status)) return answer.status;
  const body = answer.body !== null && typeof answer.body === "object" ? answer.body : {};
  const renewed = body.identity;
  if (
    body.protocol !== renewalProtocol ||
    renewed === null ||
    typeof renewed !== "object" ||
    !isNonEmptyString(renewed.id) ||
    !isNonEmptyString(renewed.workspaceId)
  ) {
    return 503;
  }
  if (expectedIdentity && (renewed.id !== expectedIdentity.id || renewed.workspaceId !== expectedIdentity.workspaceId)) {
    return 403;
  }
  try {
    window.sessionStorage.removeItem(refreshRequestKey);
  } catch (_) {
    // A stale identifier is only ever reused for the same renewal.
  }
  return 200;
}

// Whether the web session answer names a signed-in account. An answer of null has no members to
// read: it is a broken answer, not a signed-out one, so it fails the script (the device then
// reconnects later) instead of signing the device out.
function hasIdentity(session) {
  if (session === null || session === undefined) throw new TypeError("The web session answer is null.");
  return typeof session === "object" && session.identity !== undefined && session.identity !== null;
}

// The web application's saved notification preferences of the account, or null.
function savedPreferences(identity) {
  const policyFunction = window.__halvoNativeNotificationPolicy;
  if (typeof policyFunction === "function") {
    let policy = null;
    try {
      policy = policyFunction();
    } catch (_) {
      policy = null;
    }
    const owner = policy !== null && typeof policy === "object" ? policy.identity : null;
    if (owner && owner.id === identity.id && owner.workspaceId === identity.workspaceId) {
      return policy.preferences;
    }
    return null;
  }
  try {
    const raw = window.localStorage.getItem("halvo.notifications." + JSON.stringify([identity.workspaceId, identity.id]));
    return raw === null ? null : JSON.parse(raw);
  } catch (_) {
    return null;
  }
}

let renewalSupported = false;

if (renewalRequestId !== null && renewalRequestId !== undefined) {
  const config = await request("/api/halvo/app-session/config");
  if (isSuccess(config.status)) {
    const body = config.body;
    renewalSupported = body !== null && typeof body === "object" && body.protocol === renewalProtocol;
    const protocolIsNull = body !== null && typeof body === "object" && "protocol" in body && body.protocol === null;
    if (!renewalSupported && !protocolIsNull) return { state: "sessionUnavailable", status: 503 };
  } else if (config.status !== 404 && config.status !== 501) {
    return { state: "sessionUnavailable", status: 503 };
  }
}

let webSession = await request("/api/halvo/session");
if (!isSuccess(webSession.status)) return { state: "sessionUnavailable", status: webSession.status };

if (!hasIdentity(webSession.body) && renewalSupported) {
  const locks = typeof navigator !== "undefined" ? navigator.locks : undefined;
  const outcome =
    locks && typeof locks.request === "function"
      ? await locks.request(refreshLockName, () => renewInPage())
      : await renewInPage();
  if (outcome !== 200) {
    return { state: "sessionUnavailable", status: expiredStatuses.includes(outcome) ? outcome : 503 };
  }
  webSession = await request("/api/halvo/session");
  if (!isSuccess(webSession.status)) return { state: "sessionUnavailable", status: webSession.status };
}

if (!hasIdentity(webSession.body)) return { state: "signedOut" };

const identity = { id: webSession.body.identity.id, workspaceId: webSession.body.identity.workspaceId };

const saved = savedPreferences(identity);
const preferences = saved !== null && typeof saved === "object" ? saved : {};
const notificationPolicy = {
  enabled: preferences.enabled === true,
  scope: preferences.scope === "all" ? "all" : "dm",
  previews: preferences.previews === true,
};

const registration = { deviceId, bundleId, platform, environment, notificationPolicy };
if (renewalSupported) registration.renewal = { protocol: renewalProtocol, requestId: renewalRequestId };

const native = await request("/api/halvo/native/v1/session", {
  method: "POST",
  headers: { "Content-Type": "application/json", "X-Halvo-Identity": headerJson(identity) },
  body: JSON.stringify(registration),
});
if (!isSuccess(native.status)) return { state: "unavailable", identity, status: native.status };

const session = native.body;
if (renewalSupported) {
  const renewal = session !== null && typeof session === "object" ? session.renewal : null;
  if (renewal === null || typeof renewal !== "object" || renewal.protocol !== renewalProtocol) {
    return { state: "sessionUnavailable", status: 503 };
  }
}

return { state: "connected", session, identity, notificationPolicy };
