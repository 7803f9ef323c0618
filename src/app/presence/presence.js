// Reports this device's presence to the web application, or ends it (a leave), with the page's
// own cookies. Runs as the body of an async function whose named arguments are `identity`
// ({id, workspaceId}), `clientId`, `active` and `leave`. Answers {ok} and nothing else: the
// native side counts a thrown error, a redirect, a network failure or the abort as a failure.
const policy = window.__halvoNativeNotificationPolicy;
if (typeof policy !== "function") {
  return { ok: false };
}
// The report is only for the account the page is signed in to.
const signedIn = policy();
if (
  !signedIn ||
  !signedIn.identity ||
  signedIn.identity.id !== identity.id ||
  signedIn.identity.workspaceId !== identity.workspaceId
) {
  return { ok: false };
}
const account = { id: identity.id, workspaceId: identity.workspaceId };
// A report that takes longer than this is given up; the native side tries again later.
const controller = new AbortController();
const timer = setTimeout(() => controller.abort(), 4000);
try {
  const response = await fetch("/api/halvo/presence", {
    method: "POST",
    credentials: "same-origin",
    cache: "no-store",
    redirect: "error",
    keepalive: leave,
    signal: controller.signal,
    headers: { "Content-Type": "application/json", "X-Halvo-Identity": JSON.stringify(account) },
    body: JSON.stringify({ identity: account, clientId, active, leave }),
  });
  // Nothing of the answer is read but its status.
  if (response.body) {
    response.body.cancel().catch(() => {});
  }
  return { ok: response.ok };
} finally {
  clearTimeout(timer);
}
