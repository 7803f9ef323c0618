#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "app/notifications/notification_preference_section.h"
#include "base/published.h"

namespace halvo {

// The "Message previews" section as a GTK widget for the settings window: a heading, the switch
// with its caption, a progress row, the status line and the button that reads the preference,
// each shown as the presenter's rows say. Texts are set as plain text, never as markup. The
// switch is named "halvo.messagePreviews" and the status line "halvo.messagePreviews.status", so
// tests and assistive tools find them.
class NotificationPreferenceSectionGtk {
 public:
  explicit NotificationPreferenceSectionGtk(std::shared_ptr<NotificationPreferenceSection> presenter);
  ~NotificationPreferenceSectionGtk();
  NotificationPreferenceSectionGtk(const NotificationPreferenceSectionGtk&) = delete;
  NotificationPreferenceSectionGtk& operator=(const NotificationPreferenceSectionGtk&) = delete;

  // The section's top-level widget; this object holds a reference to it for its whole life.
  GtkWidget* widget() const { return root_; }

 private:
  struct Handlers;

  void show(const NotificationPreferenceSection::Rows& rows);

  std::shared_ptr<NotificationPreferenceSection> presenter_;
  // Shared with the signal handlers, which find the section through it and do nothing once the
  // section has gone.
  std::shared_ptr<NotificationPreferenceSectionGtk*> self_;
  GtkWidget* root_ = nullptr;
  GtkWidget* switch_ = nullptr;
  GtkWidget* switchRow_ = nullptr;
  GtkWidget* caption_ = nullptr;
  GtkWidget* progressRow_ = nullptr;
  GtkWidget* spinner_ = nullptr;
  GtkWidget* status_ = nullptr;
  GtkWidget* checkButton_ = nullptr;
  bool showing_ = false;
  Subscription rowsSubscription_;
};

}  // namespace halvo
