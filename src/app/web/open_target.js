// Asks the web application to open a message, call or event. The page defines
// window.__halvoOpen once its router is ready, which may be after this script runs: the first
// attempt is immediate, then one every 200 ms, 50 in all (about ten seconds), after which the
// request is dropped without a word. The native side puts the target, as a JSON object literal,
// in place of the placeholder below.
(function () {
  const target = __HALVO_OPEN_TARGET__;
  const maxAttempts = 50;
  const interval = 200;
  let attempts = 0;
  function attempt() {
    if (typeof window.__halvoOpen === "function") {
      window.__halvoOpen(target);
      return;
    }
    attempts += 1;
    if (attempts < maxAttempts) {
      setTimeout(attempt, interval);
    }
  }
  attempt();
})();
