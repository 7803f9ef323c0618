/*
 * Shows a non-modal GTK question dialog and suspends the asking task until it is answered, closed
 * or the wait is cancelled. `show` builds the dialog inside `suspendUntil`, records it in the
 * shared `State`, and connects its "response" signal with a heap `Pending` that the destroy-notify
 * `released` frees once the dialog's handlers are dropped. `answered` maps the response and
 * destroys the dialog, which leads to `released`, which clears `State`'s dialog pointer only while
 * that `State` still exists.
 */
#include "platform/linux/notification_consent_prompt_gtk.h"

#include <string>
#include <utility>

#include "base/suspend.h"
#include "platform/platform_error.h"

namespace halvo {

// Shared with the callbacks so that they can reach the dialog pointer; `dialog` is null until
// shown and again once released.
struct GtkNotificationConsentPrompt::State {
  std::function<GtkWindow*()> parent;
  GtkWidget* dialog = nullptr;
};

namespace {

using Answer = std::optional<bool>;

// What the dialog's signals share: the waiting task's resumer and the prompt's state. Freed with
// the dialog; a dialog destroyed without an answer answers none.
struct Pending {
  Resumer<Answer> resumer;
  // Weak, so that `released` writes through `slot` only while the `State` holding it is still
  // alive.
  std::weak_ptr<void> owner;
  GtkWidget** slot;
};

// Any response but Accept or Reject, such as closing the window, leaves `answer` empty.
void answered(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  Answer answer;
  if (response == GTK_RESPONSE_ACCEPT) answer = true;
  if (response == GTK_RESPONSE_REJECT) answer = false;
  pending->resumer.resume(answer);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Destroying the dialog drops its handlers and runs this, so a dialog destroyed without a response
// answers none.
void released(gpointer data, GClosure*) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  pending->resumer.resume(Answer());
  if (pending->owner.lock()) *pending->slot = nullptr;
}

}  // namespace

GtkNotificationConsentPrompt::GtkNotificationConsentPrompt(std::function<GtkWindow*()> parent)
    : state_(std::make_shared<State>()) {
  state_->parent = std::move(parent);
}

GtkNotificationConsentPrompt::~GtkNotificationConsentPrompt() {
  if (state_->dialog) gtk_widget_destroy(state_->dialog);
}

GtkWidget* GtkNotificationConsentPrompt::dialog() const { return state_->dialog; }

Task<std::optional<bool>> GtkNotificationConsentPrompt::ask() { return show(state_); }

Task<std::optional<bool>> GtkNotificationConsentPrompt::show(std::shared_ptr<State> state) {
  if (gdk_display_get_default() == nullptr) {
    throw PlatformError(std::string(NotificationCenter::kErrorDomain), NotificationCenter::kPromptUnavailable,
                        "No display is available for the notification permission prompt.");
  }
  // The lambda holds `state` by value, keeping `State` alive for the suspension even if the prompt
  // goes first.
  auto answering = suspendUntil<Answer>([state](Resumer<Answer> resumer) {
    GtkWindow* parent = state->parent ? state->parent() : nullptr;
    const std::string question(kQuestion);
    const std::string allow(kAllow);
    const std::string dontAllow(kDontAllow);
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "%s", question.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Vantrel Halvo");
    gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), dontAllow.c_str(), GTK_RESPONSE_REJECT, allow.c_str(),
                           GTK_RESPONSE_ACCEPT, nullptr);
    state->dialog = dialog;
    resumer.onCancel([state](Resumer<Answer>& self) {
      self.fail(Cancelled{});
      if (state->dialog) gtk_widget_destroy(state->dialog);
    });
    g_signal_connect_data(dialog, "response", G_CALLBACK(&answered),
                          new Pending{std::move(resumer), std::weak_ptr<void>(state), &state->dialog}, &released,
                          GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
  });
  const Answer answer = co_await std::move(answering);
  co_return answer;
}

}  // namespace halvo
