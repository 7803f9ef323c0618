/*
 * Builds the section's GTK widget tree once, then keeps it in step with the presenter: a
 * subscription to the presenter's rows calls show, and the switch and button signals pass the
 * user's actions to the presenter. Handlers reach the section through a weak pointer to a shared
 * slot holding this, which the destructor releases before destroying the widgets. The showing_
 * flag marks the section's own writes to the switch, so the notify::active they raise is not taken
 * for a user's move.
 */
#include "app/notifications/notification_preference_section_gtk.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/spinner_gtk.h"

namespace halvo {

namespace {

// The text is set with gtk_label_set_text, so characters such as < or & appear literally instead
// of being parsed as markup.
GtkWidget* plainLabel(std::string_view text) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_text(GTK_LABEL(label), std::string(text).c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  return label;
}

void setVisible(GtkWidget* widget, bool visible) {
  if (visible) {
    gtk_widget_show(widget);
  } else {
    gtk_widget_hide(widget);
  }
}

// Signal handlers get a weak way back to their section: the shared pointer's target is cleared
// when the section goes, and the handler data is freed with the signal connection.
using SectionRef = std::weak_ptr<NotificationPreferenceSectionGtk*>;

// Destroy notifier for the handler data: GLib calls it when the signal connection goes, freeing
// the SectionRef allocated at connect time.
void freeSectionRef(gpointer data, GClosure*) { delete static_cast<SectionRef*>(data); }

}  // namespace

struct NotificationPreferenceSectionGtk::Handlers {
  static NotificationPreferenceSectionGtk* section(gpointer data) {
    // An expired weak pointer yields null, which both handlers treat as nothing to do.
    const std::shared_ptr<NotificationPreferenceSectionGtk*> self = static_cast<SectionRef*>(data)->lock();
    return self ? *self : nullptr;
  }

  static void switchMoved(GObject*, GParamSpec*, gpointer data) {
    NotificationPreferenceSectionGtk* self = section(data);
    // Returning while show runs keeps the presenter from taking its own rows for a user's change.
    if (!self || self->showing_) return;
    const bool on = gtk_switch_get_active(GTK_SWITCH(self->switch_)) != FALSE;
    self->presenter_->switchChanged(on);
    // A move the presenter ignored leaves the switch where the presenter says it is.
    self->show(self->presenter_->rows.get());
  }

  static void checkClicked(GtkButton*, gpointer data) {
    if (NotificationPreferenceSectionGtk* self = section(data)) self->presenter_->checkPressed();
  }
};

NotificationPreferenceSectionGtk::NotificationPreferenceSectionGtk(
    std::shared_ptr<NotificationPreferenceSection> presenter)
    : presenter_(std::move(presenter)), self_(std::make_shared<NotificationPreferenceSectionGtk*>(this)) {
  root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  // Sinking the floating reference makes this object an owner of root_, so the tree stays alive
  // until the destructor drops that reference.
  g_object_ref_sink(root_);

  GtkWidget* title = plainLabel(NotificationPreferenceSection::kTitle);
  PangoAttrList* bold = pango_attr_list_new();
  pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  gtk_label_set_attributes(GTK_LABEL(title), bold);
  pango_attr_list_unref(bold);
  gtk_box_pack_start(GTK_BOX(root_), title, FALSE, FALSE, 0);
  gtk_widget_show(title);

  switchRow_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GtkWidget* switchLabel = plainLabel(NotificationPreferenceSection::kSwitchLabel);
  gtk_box_pack_start(GTK_BOX(switchRow_), switchLabel, TRUE, TRUE, 0);
  gtk_widget_show(switchLabel);
  switch_ = gtk_switch_new();
  gtk_widget_set_name(switch_, std::string(NotificationPreferenceSection::kSwitchIdentifier).c_str());
  gtk_widget_set_valign(switch_, GTK_ALIGN_CENTER);
  gtk_box_pack_end(GTK_BOX(switchRow_), switch_, FALSE, FALSE, 0);
  gtk_widget_show(switch_);
  gtk_box_pack_start(GTK_BOX(root_), switchRow_, FALSE, FALSE, 0);

  caption_ = plainLabel(NotificationPreferenceSection::kSwitchCaption);
  gtk_style_context_add_class(gtk_widget_get_style_context(caption_), "dim-label");
  gtk_box_pack_start(GTK_BOX(root_), caption_, FALSE, FALSE, 0);

  progressRow_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  spinner_ = spinnerWhileMapped();
  gtk_box_pack_start(GTK_BOX(progressRow_), spinner_, FALSE, FALSE, 0);
  gtk_widget_show(spinner_);
  GtkWidget* progressLabel = plainLabel(NotificationPreferenceSection::kProgressLabel);
  gtk_box_pack_start(GTK_BOX(progressRow_), progressLabel, TRUE, TRUE, 0);
  gtk_widget_show(progressLabel);
  gtk_box_pack_start(GTK_BOX(root_), progressRow_, FALSE, FALSE, 0);

  status_ = plainLabel("");
  gtk_widget_set_name(status_, std::string(NotificationPreferenceSection::kStatusIdentifier).c_str());
  gtk_label_set_selectable(GTK_LABEL(status_), TRUE);
  gtk_box_pack_start(GTK_BOX(root_), status_, FALSE, FALSE, 0);

  checkButton_ = gtk_button_new_with_label(std::string(NotificationPreferenceSection::kCheckButtonLabel).c_str());
  gtk_widget_set_halign(checkButton_, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(root_), checkButton_, FALSE, FALSE, 0);

  // The rows below come and go with the presenter's state; a window's show-all must not show them.
  for (GtkWidget* row : {switchRow_, caption_, progressRow_, status_, checkButton_}) {
    gtk_widget_set_no_show_all(row, TRUE);
  }

  g_signal_connect_data(switch_, "notify::active", G_CALLBACK(Handlers::switchMoved), new SectionRef(self_),
                        freeSectionRef, GConnectFlags(0));
  g_signal_connect_data(checkButton_, "clicked", G_CALLBACK(Handlers::checkClicked), new SectionRef(self_),
                        freeSectionRef, GConnectFlags(0));

  std::weak_ptr<NotificationPreferenceSectionGtk*> weak = self_;
  // Uses the same weak slot as the signal handlers, so a publication after self_ is reset does
  // nothing.
  rowsSubscription_ = presenter_->rows.subscribe([weak](const NotificationPreferenceSection::Rows& rows) {
    if (auto self = weak.lock()) (*self)->show(rows);
  });
  // Applies the current rows at once, so the widgets match the presenter before the root is shown.
  show(presenter_->rows.get());
  gtk_widget_show(root_);
}

NotificationPreferenceSectionGtk::~NotificationPreferenceSectionGtk() {
  // Order matters: the subscription and the shared slot go first, so no rows callback or signal
  // handler reaches this section while its widgets are destroyed.
  rowsSubscription_.reset();
  self_.reset();
  // Destroying removes the tree from any parent; the unref then drops the reference taken at
  // construction.
  gtk_widget_destroy(root_);
  g_object_unref(root_);
}

void NotificationPreferenceSectionGtk::show(const NotificationPreferenceSection::Rows& rows) {
  // The flag stays raised for every widget write, so the notify::active that gtk_switch_set_active
  // emits is ignored by switchMoved.
  showing_ = true;
  setVisible(switchRow_, rows.showsSwitch);
  setVisible(caption_, rows.showsSwitch);
  gtk_switch_set_active(GTK_SWITCH(switch_), rows.switchOn ? TRUE : FALSE);
  gtk_widget_set_sensitive(switch_, rows.switchSensitive ? TRUE : FALSE);
  // The spinner spins while its row is on screen, and only then.
  setVisible(progressRow_, rows.showsProgress);
  gtk_label_set_text(GTK_LABEL(status_), rows.status.c_str());
  // An empty status hides the row, in line with the Rows rule that empty text means no row.
  setVisible(status_, !rows.status.empty());
  setVisible(checkButton_, rows.showsCheckButton);
  showing_ = false;
}

}  // namespace halvo
