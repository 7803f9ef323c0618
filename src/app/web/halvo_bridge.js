// Injected into every main-frame document of the main web view, at document end, in the page's
// own world. It tells the web application what this shell does for it, gives it a function for
// local alerts, and reports its unread count once a second, only when it changed. Everything it
// sends goes to the "halvoNative" message handler; the native side judges who sent it.
(function () {
  // The shell opens call windows of its own and shows incoming calls itself.
  window.__halvoNativeCallWindows = 1;
  window.__halvoNativeIncomingCallOverlay = 1;

  function post(message) {
    try {
      window.webkit.messageHandlers.halvoNative.postMessage(message);
    } catch (error) {
      // Without the handler there is nobody to tell.
    }
  }

  window.halvoNativeNotify = function (alert) {
    if (!alert || typeof alert.title !== "string") return;
    post({
      kind: "notify",
      title: alert.title.slice(0, 120),
      body: typeof alert.body === "string" ? alert.body.slice(0, 240) : "",
    });
  };

  // The page keeps its count in window.__halvoUnread: an absent or false value is 0, anything
  // else becomes a number cut to a 32-bit integer, and what is no number at all is 0. The first
  // tick reports whatever it finds.
  let last = -1;
  function unreadCount() {
    try {
      return Number(window.__halvoUnread || 0) | 0;
    } catch (error) {
      return 0; // a value with no number in it (a symbol), or a getter that throws
    }
  }
  setInterval(function () {
    const count = unreadCount();
    if (count !== last) {
      last = count;
      post({ kind: "unread", count: count });
    }
  }, 1000);
})();
