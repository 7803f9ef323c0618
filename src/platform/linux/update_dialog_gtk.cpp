#include "platform/linux/update_dialog_gtk.h"

#include <optional>
#include <utility>

#include "platform/linux/glib_ptr.h"

namespace halvo {

struct UpdateDialogPresenter::State {
  GtkWidget* dialog = nullptr;
  // The page the open button leads to; none for dialogs without one.
  std::optional<std::string> page;
};

namespace {

constexpr const char* kWindowTitle = "Software Update";

// Handed to the dialog's signals; freed with the dialog's last handler.
struct Link {
  std::weak_ptr<UpdateDialogPresenter::State> state;
};

void freeLink(gpointer data, GClosure*) { delete static_cast<Link*>(data); }

// Opens the page in the desktop's default browser. Only an https page ever gets here, and the
// check is repeated at the point where the URL leaves the application.
void openPage(GtkWidget* dialog, const std::string& page) {
  const std::optional<Url> url = Url::parse(page);
  if (!url || url->scheme() != "https" || !url->host()) return;
  // A launch context of the dialog's display passes the click's time on, so the browser may come
  // to the front. (gtk_show_uri_on_window does the same outside a sandbox, but with a parent window
  // it leaks the window handle it exports.)
  const auto context = GObjectPtr<GdkAppLaunchContext>::adopt(
      gdk_display_get_app_launch_context(gtk_widget_get_display(dialog)));
  gdk_app_launch_context_set_timestamp(context.get(), gtk_get_current_event_time());
  GError* rawError = nullptr;
  g_app_info_launch_default_for_uri(page.c_str(), G_APP_LAUNCH_CONTEXT(context.get()), &rawError);
  // Without a browser there is nothing more to do; the dialog closes all the same.
  const GErrorPtr error(rawError);
}

void onResponse(GtkDialog* dialog, gint response, gpointer data) {
  const auto state = static_cast<Link*>(data)->state.lock();
  if (response == UpdateDialogPresenter::kOpenPageResponse && state && state->page) {
    openPage(GTK_WIDGET(dialog), *state->page);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void onDestroy(GtkWidget* dialog, gpointer data) {
  const auto state = static_cast<Link*>(data)->state.lock();
  if (state && state->dialog == dialog) {
    state->dialog = nullptr;
    state->page.reset();
  }
}

}  // namespace

UpdateDialogPresenter::UpdateDialogPresenter(std::function<GtkWindow*()> parent)
    : parent_(std::move(parent)), state_(std::make_shared<State>()) {}

UpdateDialogPresenter::~UpdateDialogPresenter() {
  if (state_->dialog) gtk_widget_destroy(state_->dialog);
}

GtkWidget* UpdateDialogPresenter::dialog() const { return state_->dialog; }

void UpdateDialogPresenter::showUpdateAvailable(const std::string& version, const Url& page) {
  const std::string address = page.absoluteString();
  show("A new version of Halvo is available", "Halvo " + version + " is available.", &address);
}

void UpdateDialogPresenter::showUpToDate(const std::string& currentVersion) {
  show("Halvo is up to date", "Version " + currentVersion + " is the newest version available.", nullptr);
}

void UpdateDialogPresenter::showCheckFailed() {
  show("Halvo could not check for updates", "The update information could not be loaded. Try again later.", nullptr);
}

void UpdateDialogPresenter::show(const std::string& title, const std::string& detail, const std::string* page) {
  if (state_->dialog) gtk_widget_destroy(state_->dialog);

  GtkWindow* parent = parent_ ? parent_() : nullptr;
  // No GTK_DIALOG_MODAL: the rest of the application stays usable while the dialog is open. The
  // texts go through "%s", so nothing in them is read as a format or as markup.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kWindowTitle);
  if (page) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Later", GTK_RESPONSE_CLOSE);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Open Download Page", kOpenPageResponse);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kOpenPageResponse);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_CLOSE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  }

  state_->dialog = dialog;
  state_->page = page ? std::optional<std::string>(*page) : std::nullopt;
  g_signal_connect_data(dialog, "response", G_CALLBACK(onResponse), new Link{state_}, freeLink, GConnectFlags{});
  g_signal_connect_data(dialog, "destroy", G_CALLBACK(onDestroy), new Link{state_}, freeLink, GConnectFlags{});
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace halvo
