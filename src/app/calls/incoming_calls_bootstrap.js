// Finds the one-to-one calls ringing for the signed-in user. Runs as the body of an async
// function in the main frame, with the argument `identity` ({id, workspaceId}); answers null, or
// {account, calls} with at most eight calls, newest first. Network errors, the abort after four
// seconds and undecodable answers are not caught: the call fails and the native side treats it
// as an unusable answer.
const maxBodyBytes = 1048576;
const ringMilliseconds = 60000;
const maxCalls = 8;

function isSameIdentity(candidate) {
  return (
    candidate !== null &&
    typeof candidate === "object" &&
    candidate.id === identity.id &&
    candidate.workspaceId === identity.workspaceId
  );
}

function policyNamesUser() {
  if (typeof window.__halvoNativeNotificationPolicy !== "function") return false;
  const policy = window.__halvoNativeNotificationPolicy();
  return policy !== null && typeof policy === "object" && isSameIdentity(policy.identity);
}

function isIdentifier(value) {
  return typeof value === "string" && value.length >= 1 && value.length <= 256;
}

function isObject(value) {
  return value !== null && typeof value === "object";
}

// The web application's own list of call previews the user dismissed; any fault leaves it empty.
function dismissedPreviews(now) {
  try {
    const key =
      "halvo.notifications." + JSON.stringify([identity.workspaceId, identity.id]) + ".call-previews";
    const stored = localStorage.getItem(key);
    if (typeof stored !== "string" || stored.length > 32768) return [];
    const items = JSON.parse(stored);
    if (!Array.isArray(items) || items.length > 64) return [];
    return items.filter(
      (item) =>
        isObject(item) &&
        typeof item.id === "string" &&
        Number.isSafeInteger(item.startedAt) &&
        item.startedAt > 0 &&
        item.expiresAt === item.startedAt + ringMilliseconds &&
        item.expiresAt > now,
    );
  } catch (error) {
    return [];
  }
}

async function readCappedBody(response) {
  const reader = response.body.getReader();
  const chunks = [];
  let total = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.byteLength;
      if (total > maxBodyBytes) return null;
      chunks.push(value);
    }
  } finally {
    reader.cancel().catch(() => {});
  }
  const bytes = new Uint8Array(total);
  let offset = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, offset);
    offset += chunk.byteLength;
  }
  return bytes;
}

if (!policyNamesUser()) return null;

const controller = new AbortController();
const abortTimer = setTimeout(() => controller.abort(), 4000);
let answer;
try {
  const response = await fetch("/api/halvo/bootstrap", {
    method: "GET",
    credentials: "same-origin",
    redirect: "error",
    cache: "no-store",
    signal: controller.signal,
    headers: { Accept: "application/json", "X-Halvo-Identity": JSON.stringify(identity) },
  });
  const type = response.headers.get("content-type") || "";
  if (!response.ok || !type.startsWith("application/json")) {
    if (response.body) response.body.cancel().catch(() => {});
    return null;
  }
  if (!response.body) return null;
  const bytes = await readCappedBody(response);
  if (bytes === null) return null;
  answer = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
} finally {
  clearTimeout(abortTimer);
}

if (
  !isObject(answer) ||
  !isSameIdentity(answer.identity) ||
  !policyNamesUser() ||
  !Array.isArray(answer.calls) ||
  !Array.isArray(answer.channels) ||
  !Array.isArray(answer.members)
) {
  return null;
}

const now = Date.now();
const dismissed = dismissedPreviews(now);
const seen = new Set();
const ringing = answer.calls.filter((call) => {
  if (!isObject(call) || !isIdentifier(call.id) || !isIdentifier(call.channelId)) return false;
  if (typeof call.callerId !== "string" || call.callerId === identity.id) return false;
  if (call.participants !== 1) return false;
  const startedAt = call.startedAt;
  if (!Number.isSafeInteger(startedAt) || startedAt <= 0 || startedAt > now) return false;
  if (now - startedAt >= ringMilliseconds) return false;
  const channel = answer.channels.find(
    (candidate) =>
      isObject(candidate) && candidate.id === call.channelId && candidate.kind === "dm" && !candidate.muted,
  );
  if (
    !channel ||
    !Array.isArray(channel.members) ||
    !channel.members.includes(identity.id) ||
    !channel.members.includes(call.callerId)
  ) {
    return false;
  }
  if (dismissed.some((item) => item.id === call.id && item.startedAt === startedAt)) return false;
  const pair = JSON.stringify([call.id, startedAt]);
  if (seen.has(pair)) return false;
  seen.add(pair);
  return true;
});

ringing.sort((a, b) => b.startedAt - a.startedAt || a.id.localeCompare(b.id));

const calls = ringing.slice(0, maxCalls).map((call) => {
  const member = answer.members.find((candidate) => isObject(candidate) && candidate.id === call.callerId);
  const name = member ? member.name : undefined;
  const callerName = (name === undefined || name === null || name === "" ? "Your teammate" : String(name)).slice(
    0,
    120,
  );
  const updatedAt = member && isObject(member.avatar) ? member.avatar.updatedAt : undefined;
  const callerAvatarPath =
    Number.isSafeInteger(updatedAt) && updatedAt >= 0
      ? "/api/halvo/members/" + encodeURIComponent(call.callerId) + "/avatar?v=" + updatedAt
      : null;
  return {
    roomId: call.id,
    channelId: call.channelId,
    startedAt: call.startedAt,
    expiresAt: call.startedAt + ringMilliseconds,
    callerName,
    callerAvatarPath,
  };
});

return { account: { id: identity.id, workspaceId: identity.workspaceId }, calls };
