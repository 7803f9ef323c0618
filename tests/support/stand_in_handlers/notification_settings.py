"""The stand-in web application's settings dialog, with its message-preview switch.

While signed in, every page of the stand-in has a gear button labelled "Open settings". It opens,
a moment later (as a real page renders), a panel with role "dialog" labelled "Settings": a list of
section buttons labelled "Settings sections" ("General", "Notifications"), the sections, and a
button labelled "Close". The "Notifications" section shows, a moment after it is chosen, a
checkbox whose label reads "Show sender names and message previews" (made only then, checked as
the saved preference is at that moment). Changing it saves the
preference on the server and only then changes what __halvoNativeNotificationPolicy() reports, as
the web application would.

    POST /api/halvo/notification-preferences   {"previews": BOOL}: saves the account's preference
                                               (the webApp's "preferences") and answers them all

The page records "settings.opened", "settings.section" (with the section's name),
"settings.previewsChanged" (with the new value) and "settings.closed" through the recorder, so a
test can tell what the page's user interface went through.
"""

from stand_in_handlers.web_app import endpoint, page_script


@endpoint("POST", "/api/halvo/notification-preferences")
def save_preferences(app, request):
    if app.session_of(request) is None:
        return app.json({}, status=401)
    try:
        body = request.json()
    except ValueError:
        body = None
    if not isinstance(body, dict) or not isinstance(body.get("previews"), bool):
        return app.json({}, status=400)
    app.preferences = dict(app.preferences, previews=body["previews"])
    return app.json(app.preferences)


page_script(r"""
(() => {
  const standIn = window.__standIn;
  // How long the page takes to show a panel or a section after a click.
  const renderDelay = 40;

  function element(tag, attributes, text) {
    const made = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) made.setAttribute(name, value);
    if (text !== undefined) made.textContent = text;
    return made;
  }

  async function savePreviews(box) {
    const previews = box.checked;
    box.disabled = true;
    standIn.record("settings.previewsChanged", [previews]);
    try {
      const answer = await fetch("/api/halvo/notification-preferences", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ previews }),
        credentials: "same-origin",
      });
      if (answer.ok) standIn.session.preferences = { ...(await answer.json()) };
    } finally {
      box.disabled = false;
    }
  }

  function build() {
    if (!standIn.session) return;

    const gear = element("button", { type: "button", "aria-label": "Open settings", id: "open-settings" }, "\u2699");
    const panel = element("div", { role: "dialog", "aria-label": "Settings", id: "settings" });
    panel.hidden = true;
    panel.append(element("h2", {}, "Settings"));

    const sections = element("nav", { "aria-label": "Settings sections" });
    const general = element("section", { "data-section": "General" });
    general.append(element("p", {}, "Theme and language."));
    const notifications = element("section", { "data-section": "Notifications" });
    notifications.hidden = true;

    // The section's switch is made when the section is shown, as a page renders it, with the
    // saved preference of that moment.
    function renderNotifications() {
      const label = element("label", { id: "previews-label" });
      const box = element("input", { type: "checkbox", id: "previews" });
      box.checked = standIn.session.preferences.previews === true;
      box.addEventListener("change", () => savePreviews(box));
      label.append(box, " Show sender names\n  and message previews ");
      notifications.replaceChildren(label);
      notifications.hidden = false;
    }

    for (const name of ["General", "Notifications"]) {
      const button = element("button", { type: "button" }, name);
      button.addEventListener("click", () => {
        standIn.record("settings.section", [name]);
        general.hidden = true;
        notifications.hidden = true;
        notifications.replaceChildren();
        setTimeout(() => {
          if (name === "General") {
            general.hidden = false;
          } else {
            renderNotifications();
          }
        }, renderDelay);
      });
      sections.append(button);
    }

    const close = element("button", { type: "button", "aria-label": "Close" }, "\u00d7");
    close.addEventListener("click", () => {
      panel.hidden = true;
      standIn.record("settings.closed", []);
    });
    panel.append(sections, general, notifications, close);

    gear.addEventListener("click", () => {
      standIn.record("settings.opened", []);
      general.hidden = false;
      notifications.hidden = true;
      notifications.replaceChildren();
      setTimeout(() => {
        panel.hidden = false;
      }, renderDelay);
    });

    document.body.append(gear, panel);
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", build);
  } else {
    build();
  }
})();
""")
