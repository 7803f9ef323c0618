/*
 * Builds the settings window's widgets, binds them to the presenter's published rows, and routes
 * each control's signal back into the presenter. The build step makes every widget hidden,
 * connects the GTK signals to the static Handlers with this object as their data, then subscribes
 * to `rows` and applies the current value through `show`. User actions go from a widget signal
 * through `Handlers::run` to a presenter method, and the presenter's new rows come back through
 * the subscription to `show`. The present step rebuilds a window that was destroyed from outside,
 * and on each transition from hidden it rebuilds the preview section, calls `shown`, and fits the
 * window to the screen. The `forget` step and the destructor drop the subscription, the preview
 * section and the signals before the widgets they touch are gone.
 */
#include "app/shell/settings_window_gtk.h"

#include <string>
#include <utility>

#include "app/notifications/notification_preference_section.h"
#include "platform/linux/callback_boundary.h"

namespace halvo {

namespace {

// A left-aligned bold label for a section's title.
GtkWidget* heading(std::string_view text) {
  GtkWidget* label = gtk_label_new(nullptr);
  // `gtk_label_set_text` needs a null-terminated string, which a `string_view` need not be.
  const std::string markupless(text);
  // Bold through attributes, so the text itself is never read as markup.
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  gtk_label_set_text(GTK_LABEL(label), markupless.c_str());
  gtk_label_set_attributes(GTK_LABEL(label), attributes);
  // The label keeps its own reference to the list, so this one can be released here.
  pango_attr_list_unref(attributes);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  return label;
}

// A named, left-aligned label that wraps; `caption` adds the "dim-label" style class for the
// secondary status lines.
GtkWidget* textRow(const char* name, bool caption) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_widget_set_name(label, name);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  // Caps the label's natural width at 60 characters, so a long text wraps instead of widening the
  // form.
  gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
  if (caption) gtk_style_context_add_class(gtk_widget_get_style_context(label), "dim-label");
  return label;
}

// Aligned to the start, so the button keeps its natural width instead of stretching across the
// section.
GtkWidget* button(const char* name, std::string_view text) {
  GtkWidget* made = gtk_button_new_with_label(std::string(text).c_str());
  gtk_widget_set_name(made, name);
  gtk_widget_set_halign(made, GTK_ALIGN_START);
  return made;
}

// A vertical box with the title on top, packed into the form; callers add their rows below the
// title.
GtkWidget* section(GtkWidget* form, std::string_view title) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_box_pack_start(GTK_BOX(box), heading(title), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(form), box, FALSE, FALSE, 0);
  return box;
}

void add(GtkWidget* box, GtkWidget* child) { gtk_box_pack_start(GTK_BOX(box), child, FALSE, FALSE, 0); }

// A text row that shows only while it has text.
void setOptional(GtkWidget* label, const std::string& text) {
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
  gtk_widget_set_visible(label, !text.empty());
}

}  // namespace

// Static trampolines for the GTK signals: each receives this object as `data` and passes its
// action to `runAtCallbackBoundary`, together with a text naming the signal's source.
struct SettingsWindowGtk::Handlers {
  template <class Action>
  static void run(gpointer data, const char* where, Action action) {
    auto* self = static_cast<SettingsWindowGtk*>(data);
    runAtCallbackBoundary(where, [self, &action]() { action(*self); });
  }

  // Returning TRUE stops the default handler, which would destroy the window; hiding keeps its
  // widgets and bindings, so the next showing finds it as it was.
  static gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_widget_hide(widget);
    return TRUE;
  }
  // Runs before the window destroys what it holds.
  static void onDestroy(GtkWidget*, gpointer data) {
    run(data, "The settings window's destruction", [](SettingsWindowGtk& self) { self.forget(); });
  }
  static void onAutomaticChecks(GObject*, GParamSpec*, gpointer data) {
    run(data, "The settings window's automatic-check switch", [](SettingsWindowGtk& self) {
      // `show` sets the switch with `applying_` set, and the resulting "notify::active" arrives
      // here; without this guard a change published by the presenter would be sent back to it as a
      // user request.
      if (self.applying_) return;
      self.presenter_->setAutomaticallyChecks(gtk_switch_get_active(GTK_SWITCH(self.automaticChecks_)) != FALSE);
      // The switch shows what the update service holds, whatever it made of the request.
      self.show(self.presenter_->rows.get());
    });
  }
  static void onCheckForUpdates(GtkButton*, gpointer data) {
    run(data, "The settings window's update check", [](SettingsWindowGtk& self) { self.presenter_->checkForUpdates(); });
  }
  static void onEnableNotifications(GtkButton*, gpointer data) {
    run(data, "The settings window's notification request",
        [](SettingsWindowGtk& self) { self.presenter_->enableNotifications(); });
  }
  static void onSendTest(GtkButton*, gpointer data) {
    run(data, "The settings window's test notification",
        [](SettingsWindowGtk& self) { self.presenter_->sendTestNotification(); });
  }
  static void onCheckDelivery(GtkButton*, gpointer data) {
    run(data, "The settings window's delivery check",
        [](SettingsWindowGtk& self) { self.presenter_->checkDeliveryStatus(); });
  }
};

// Takes references on the application and the parent, then builds at once, so the window exists,
// hidden, from construction on.
SettingsWindowGtk::SettingsWindowGtk(GtkApplication* application, Executor& executor,
                                           std::shared_ptr<SettingsWindow> presenter,
                                           std::shared_ptr<NotificationPreferenceSettings> previews,
                                           GtkWindow* parent)
    : executor_(executor),
      presenter_(std::move(presenter)),
      previews_(std::move(previews)),
      application_(GObjectPtr<GtkApplication>::ref(application)),
      parent_(GObjectPtr<GtkWindow>::ref(parent)) {
  build();
}

void SettingsWindowGtk::build() {
  GtkWindow* parent = parent_.get();
  window_ = GTK_WINDOW(gtk_application_window_new(application_.get()));
  gtk_window_set_title(window_, kTitle);
  gtk_window_set_default_size(window_, kWidth, kHeight);
  // Over the main window, where the window manager places it, rather than wherever it likes.
  if (parent != nullptr) {
    gtk_window_set_transient_for(window_, parent);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER_ON_PARENT);
  }
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);

  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  // No horizontal scrolling, so labels wrap to the window's width; vertical scrolling appears when
  // `fitToScreen` makes the window shorter than the form.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  GtkWidget* form = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  gtk_container_set_border_width(GTK_CONTAINER(form), 20);
  gtk_container_add(GTK_CONTAINER(scroller), form);
  gtk_container_add(GTK_CONTAINER(window_), scroller);

  GtkWidget* updates = section(form, SettingsWindow::kUpdatesTitle);
  GtkWidget* switchRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GtkWidget* switchLabel = gtk_label_new(std::string(SettingsWindow::kAutomaticChecks).c_str());
  gtk_label_set_xalign(GTK_LABEL(switchLabel), 0);
  automaticChecks_ = gtk_switch_new();
  gtk_widget_set_name(automaticChecks_, "automatic-checks");
  gtk_box_pack_start(GTK_BOX(switchRow), switchLabel, TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(switchRow), automaticChecks_, FALSE, FALSE, 0);
  add(updates, switchRow);
  checkForUpdates_ = button("check-for-updates", SettingsWindow::kCheckForUpdates);
  add(updates, checkForUpdates_);

  GtkWidget* notifications = section(form, SettingsWindow::kNotificationsTitle);
  permission_ = textRow("permission", false);
  add(notifications, permission_);
  enableNotifications_ = button("enable-notifications", SettingsWindow::kEnableNotifications);
  sendTest_ = button("send-test-notification", SettingsWindow::kSendTestNotification);
  add(notifications, enableNotifications_);
  add(notifications, sendTest_);
  testStatus_ = textRow("test-status", true);
  add(notifications, testStatus_);

  // An empty box that holds the preview section's place between "Notifications" and "Device
  // connection"; `rebuildPreviewSection` fills it at each showing.
  previewSlot_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  add(form, previewSlot_);

  GtkWidget* connection = section(form, SettingsWindow::kConnectionTitle);
  connectionStatus_ = textRow("connection-status", false);
  deliveryStatus_ = textRow("delivery-status", true);
  receiptStatus_ = textRow("receipt-status", true);
  presentationStatus_ = textRow("presentation-status", true);
  add(connection, connectionStatus_);
  add(connection, deliveryStatus_);
  add(connection, receiptStatus_);
  add(connection, presentationStatus_);
  // Kept local: `show` never changes this button, so neither `show` nor `forget` needs a pointer
  // to it.
  GtkWidget* checkDelivery = button("check-delivery-status", SettingsWindow::kCheckDeliveryStatus);
  add(connection, checkDelivery);

  GtkWidget* calls = section(form, SettingsWindow::kCallsTitle);
  GtkWidget* note = textRow("calls-note", false);
  gtk_label_set_text(GTK_LABEL(note), std::string(SettingsWindow::kCallsNote).c_str());
  add(calls, note);

  // Shows the content but not the window itself, which stays hidden until `present`.
  gtk_widget_show_all(scroller);

  // Each connection passes `this` as the handler's data; `forget` and the destructor clear
  // `signals_`.
  signals_.push_back(SignalConnection::connect(window_, "delete-event", &Handlers::onDelete, this));
  signals_.push_back(SignalConnection::connect(window_, "destroy", &Handlers::onDestroy, this));
  signals_.push_back(SignalConnection::connect(automaticChecks_, "notify::active", &Handlers::onAutomaticChecks, this));
  signals_.push_back(SignalConnection::connect(checkForUpdates_, "clicked", &Handlers::onCheckForUpdates, this));
  signals_.push_back(SignalConnection::connect(enableNotifications_, "clicked", &Handlers::onEnableNotifications, this));
  signals_.push_back(SignalConnection::connect(sendTest_, "clicked", &Handlers::onSendTest, this));
  signals_.push_back(SignalConnection::connect(checkDelivery, "clicked", &Handlers::onCheckDelivery, this));

  // The callback captures `this`, so the subscription is the first thing `forget` and the
  // destructor drop.
  rowsSubscription_ = presenter_->rows.subscribe([this](const SettingsWindow::Rows& rows) { show(rows); });
  // Applies the current rows at once, which also hides the empty optional rows that
  // `gtk_widget_show_all` just made visible.
  show(presenter_->rows.get());
}

SettingsWindowGtk::~SettingsWindowGtk() {
  rowsSubscription_.reset();
  previewSection_.reset();
  signals_.clear();
  // After `forget`, `window_` is null and GTK has already destroyed the window, so it is not
  // destroyed a second time.
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}

void SettingsWindowGtk::forget() {
  // Another X client destroyed the window (GTK destroys a top-level whose X window went away).
  // The section goes first, while its widget is still in the form; the rows stop reaching labels
  // that are about to go, and the pointers to them are dropped.
  rowsSubscription_.reset();
  previewSection_.reset();
  signals_.clear();
  window_ = nullptr;
  automaticChecks_ = nullptr;
  checkForUpdates_ = nullptr;
  permission_ = nullptr;
  enableNotifications_ = nullptr;
  sendTest_ = nullptr;
  testStatus_ = nullptr;
  connectionStatus_ = nullptr;
  deliveryStatus_ = nullptr;
  receiptStatus_ = nullptr;
  presentationStatus_ = nullptr;
  previewSlot_ = nullptr;
}

void SettingsWindowGtk::present() {
  // Null only after `forget`: the window is built again, hidden, and is then refreshed below like
  // any hidden window.
  if (window_ == nullptr) build();
  // A request to show the window while it shows only brings it forward: rebuilding the section
  // would turn its switch off until a new read answers.
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) {
    rebuildPreviewSection();
    presenter_->shown();
    fitToScreen();
  }
  gtk_window_present(window_);
}

// Measures against the monitor under the parent window, otherwise the primary monitor, otherwise
// the first one; with no monitor at all the size stays as it is.
void SettingsWindowGtk::fitToScreen() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GtkWindow* parent = gtk_window_get_transient_for(window_);
  GdkWindow* over = parent != nullptr ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr;
  GdkMonitor* monitor = over != nullptr ? gdk_display_get_monitor_at_window(display, over)
                                        : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0;
  int height = 0;
  gtk_window_get_size(window_, &width, &height);
  // What the window manager's frame takes besides the content; the form scrolls in the rest.
  const int available = area.height - kFrameAllowance;
  // For example, a work area 480 high leaves 416, so a window 500 high becomes 416 high at its
  // current width; a work area of 64 or less leaves no positive height and nothing is resized.
  if (height > available && available > 0) gtk_window_resize(window_, width, available);
}

void SettingsWindowGtk::rebuildPreviewSection() {
  // The old section's widget is taken out of the slot before its owner is replaced, while the
  // widget is still a child of the slot.
  if (previewSection_) gtk_container_remove(GTK_CONTAINER(previewSlot_), previewSection_->widget());
  previewSection_ =
      std::make_unique<NotificationPreferenceSectionGtk>(NotificationPreferenceSection::make(executor_, previews_));
  gtk_box_pack_start(GTK_BOX(previewSlot_), previewSection_->widget(), FALSE, FALSE, 0);
  // Shown explicitly, since `gtk_widget_show_all` ran before this widget existed.
  gtk_widget_show(previewSection_->widget());
}

void SettingsWindowGtk::show(const SettingsWindow::Rows& rows) {
  applying_ = true;
  gtk_switch_set_active(GTK_SWITCH(automaticChecks_), rows.automaticChecksOn ? TRUE : FALSE);
  applying_ = false;
  // Sensitivity is set after the guarded switch update, and outside the guard, since it raises no
  // "notify::active".
  gtk_widget_set_sensitive(automaticChecks_, rows.automaticChecksSensitive ? TRUE : FALSE);
  gtk_widget_set_sensitive(checkForUpdates_, rows.checkForUpdatesSensitive ? TRUE : FALSE);
  gtk_label_set_text(GTK_LABEL(permission_), rows.permission.c_str());
  // One flag governs both notification buttons.
  gtk_widget_set_sensitive(enableNotifications_, rows.notificationButtonsSensitive ? TRUE : FALSE);
  gtk_widget_set_sensitive(sendTest_, rows.notificationButtonsSensitive ? TRUE : FALSE);
  setOptional(testStatus_, rows.testStatus);
  // The connection and delivery rows always show, even when empty; the test, receipt and
  // presentation rows show only while they have text.
  gtk_label_set_text(GTK_LABEL(connectionStatus_), rows.connectionStatus.c_str());
  gtk_label_set_text(GTK_LABEL(deliveryStatus_), rows.deliveryStatus.c_str());
  setOptional(receiptStatus_, rows.receiptStatus);
  setOptional(presentationStatus_, rows.presentationStatus);
}

}  // namespace halvo
