#include "app/shell/permission_alert_gtk.h"

#include <string>
#include <utility>

#include "app/shell/halvo_application.h"
#include "base/spawn.h"
#include "platform/linux/callback_boundary.h"

namespace halvo {

PermissionAlertGtk::PermissionAlertGtk(Executor& executor, std::shared_ptr<PushCoordinator> push,
                                       std::function<GtkWindow*()> parent)
    : executor_(executor),
      push_(std::move(push)),
      parent_(std::move(parent)),
      self_(std::make_shared<PermissionAlertGtk*>(this)) {
  std::weak_ptr<PermissionAlertGtk*> weak = self_;
  subscription_ = push_->showPermissionHelp.subscribe([this, weak](const bool& shown) {
    // Shown after every subscriber has heard of the change, never from inside the assignment.
    executor_.post([weak, shown]() {
      if (const auto self = weak.lock()) (*self)->show(shown);
    });
  });
  if (push_->showPermissionHelp.get()) show(true);
}

PermissionAlertGtk::~PermissionAlertGtk() {
  subscription_.reset();
  self_.reset();
  close();
}

void PermissionAlertGtk::show(bool shown) {
  if (!shown) {
    close();
    return;
  }
  // The flag may have turned false again before this posted showing ran.
  if (dialog_ != nullptr || !push_->showPermissionHelp.get()) return;
  GtkWindow* parent = parent_ ? parent_() : nullptr;
  dialog_ = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                   "%s", std::string(HalvoApplication::kPermissionAlertTitle).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog_), "%s",
                                           std::string(HalvoApplication::kPermissionAlertMessage).c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog_), std::string(HalvoApplication::kNotNow).c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog_), std::string(HalvoApplication::kOpenNotificationSettings).c_str(),
                        GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog_), GTK_RESPONSE_CANCEL);
  gtk_window_set_title(GTK_WINDOW(dialog_), std::string(HalvoApplication::kTitle).c_str());
  g_signal_connect(dialog_, "response", G_CALLBACK(&PermissionAlertGtk::onResponse), this);
  g_signal_connect(dialog_, "destroy", G_CALLBACK(&PermissionAlertGtk::onDestroy), this);
  gtk_widget_show(dialog_);
}

void PermissionAlertGtk::close() {
  if (dialog_ == nullptr) return;
  GtkWidget* dialog = std::exchange(dialog_, nullptr);
  g_signal_handlers_disconnect_by_data(dialog, this);
  gtk_widget_destroy(dialog);
}

void PermissionAlertGtk::onResponse(GtkDialog*, gint response, gpointer data) {
  auto* self = static_cast<PermissionAlertGtk*>(data);
  runAtCallbackBoundary("The notification permission alert", [self, response]() {
    const std::shared_ptr<PushCoordinator> push = self->push_;
    self->close();
    if (response == GTK_RESPONSE_ACCEPT) spawn(self->executor_, push->openNotificationSettings());
    // Answered either way (closing it included), the request is done.
    push->showPermissionHelp = false;
  });
}

void PermissionAlertGtk::onDestroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<PermissionAlertGtk*>(data);
  runAtCallbackBoundary("The notification permission alert's destruction", [self]() {
    // Only a destruction from outside gets here (closing disconnects first): the alert is gone as
    // if closed, and a later request shows a new one.
    self->dialog_ = nullptr;
    self->push_->showPermissionHelp = false;
  });
}

}  // namespace halvo
