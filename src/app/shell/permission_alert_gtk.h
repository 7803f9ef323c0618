#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "app/notifications/push_coordinator.h"
#include "base/executor.h"
#include "base/published.h"

namespace halvo {

// The alert that asks the user to turn notifications on: shown whenever the push coordinator's
// `showPermissionHelp` turns true, with "Open notification settings" (which opens them) and "Not
// now". Answering it either way, or closing it, sets the flag false again, and so does the alert
// going away without an answer (destroyed by another X client, or with its parent); the flag
// turning false by other means closes it. Non-modal. Texts are set as plain text. Main loop only.
class PermissionAlertGtk {
 public:
  // `parent`, when given, names the window the alert belongs to when it shows. `executor` runs
  // the showing after the flag's change has been told to everyone; it must outlive the alert.
  PermissionAlertGtk(Executor& executor, std::shared_ptr<PushCoordinator> push, std::function<GtkWindow*()> parent);
  ~PermissionAlertGtk();
  PermissionAlertGtk(const PermissionAlertGtk&) = delete;
  PermissionAlertGtk& operator=(const PermissionAlertGtk&) = delete;

  // The alert on screen, or null.
  GtkWidget* dialog() const { return dialog_; }

 private:
  static void onResponse(GtkDialog* dialog, gint response, gpointer self);
  static void onDestroy(GtkWidget* dialog, gpointer self);

  void show(bool shown);
  void close();

  Executor& executor_;
  std::shared_ptr<PushCoordinator> push_;
  std::function<GtkWindow*()> parent_;
  GtkWidget* dialog_ = nullptr;
  Subscription subscription_;
  // Shared with the posted showings, which do nothing once the alert has gone.
  std::shared_ptr<PermissionAlertGtk*> self_;
};

}  // namespace halvo
