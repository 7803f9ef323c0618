// Fetches a caller's picture with the page's own cookies. Runs as the body of an async function
// in the main frame, with the arguments `identity` ({id, workspaceId}) and `path` (a member's
// avatar path from the bootstrap answer); answers null, or {account, image} with the picture's
// bytes in base64. Network errors and the abort after five seconds are not caught: the call
// fails.
const maxImageBytes = 262144;
const acceptedTypes = ["image/png", "image/jpeg", "image/webp"];

function policyNamesUser() {
  if (typeof window.__halvoNativeNotificationPolicy !== "function") return false;
  const policy = window.__halvoNativeNotificationPolicy();
  const named = policy !== null && typeof policy === "object" ? policy.identity : null;
  return (
    named !== null &&
    typeof named === "object" &&
    named.id === identity.id &&
    named.workspaceId === identity.workspaceId
  );
}

if (!policyNamesUser()) return null;

const origin = window.location.origin;
let url;
try {
  url = new URL(path, origin);
} catch (error) {
  return null;
}
if (
  url.origin !== origin ||
  !/^\/api\/halvo\/members\/[^/]+\/avatar$/.test(url.pathname) ||
  url.hash !== "" ||
  [...url.searchParams.keys()].length !== 1 ||
  !url.searchParams.has("v")
) {
  return null;
}

const controller = new AbortController();
const abortTimer = setTimeout(() => controller.abort(), 5000);
const chunks = [];
let total = 0;
try {
  const response = await fetch(url.href, {
    credentials: "same-origin",
    redirect: "error",
    cache: "no-store",
    signal: controller.signal,
    headers: { Accept: "image/png,image/jpeg,image/webp" },
  });
  const type = (response.headers.get("content-type") || "").split(";")[0].trim().toLowerCase();
  const declared = Number(response.headers.get("content-length"));
  if (!response.ok || !acceptedTypes.includes(type) || declared > maxImageBytes) {
    if (response.body) response.body.cancel().catch(() => {});
    return null;
  }
  if (!response.body) return null;
  const reader = response.body.getReader();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.byteLength;
      if (total > maxImageBytes) return null;
      chunks.push(value);
    }
  } finally {
    reader.cancel().catch(() => {});
  }
} finally {
  clearTimeout(abortTimer);
}

if (total === 0 || !policyNamesUser()) return null;

const bytes = new Uint8Array(total);
let offset = 0;
for (const chunk of chunks) {
  bytes.set(chunk, offset);
  offset += chunk.byteLength;
}
let binary = "";
for (let start = 0; start < bytes.length; start += 8192) {
  binary += String.fromCharCode.apply(null, bytes.subarray(start, start + 8192));
}

return { account: { id: identity.id, workspaceId: identity.workspaceId }, image: btoa(binary) };
