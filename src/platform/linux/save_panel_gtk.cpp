/*
 * Shows a save chooser and reports the user's choice once. `present` builds a panel that sets up a
 * non-modal native save chooser for local files, with overwrite confirmation and the proposed
 * name, and shows it. While shown, the panel holds a strong reference to itself, so it lives on
 * after the caller drops its handle. The response signal, `cancel` and `respondAsUser` all lead
 * into `end`. `end` runs only once: it releases that reference, disconnects the signal and passes
 * the completion the chosen path, or none.
 */
#include "platform/linux/save_panel_gtk.h"

#include <utility>

#include "platform/linux/callback_boundary.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/glib_signal.h"

namespace halvo {

namespace {

// Derives from enable_shared_from_this so `show` can take the strong reference to itself that
// keeps it alive until it ends.
class GtkSavePanel final : public SavePanel, public std::enable_shared_from_this<GtkSavePanel> {
 public:
  GtkSavePanel(const std::string& proposedName, SavePanelPresenter::Completion completion)
      : completion_(std::move(completion)) {
    chooser_ = GObjectPtr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
        GtkSavePanelPresenter::kTitle, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr));
    auto* chooser = GTK_FILE_CHOOSER(chooser_.get());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser_.get()), FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, proposedName.c_str());
    // The handler gets a raw `this`; `end` disconnects it, and until then `self_` keeps the panel
    // alive.
    response_ = SignalConnection::connect(chooser_.get(), "response", &onResponse, this);
  }

  GtkSavePanel(const GtkSavePanel&) = delete;
  GtkSavePanel& operator=(const GtkSavePanel&) = delete;

  void show() {
    // The chooser must outlive the call that shows it: the panel keeps itself until it ends.
    self_ = shared_from_this();
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser_.get()));
  }

  void cancel() override { respond(std::nullopt); }

  void respond(std::optional<std::filesystem::path> chosen) {
    // Stops a panel that has ended from hiding its chooser again.
    if (ended_) return;
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser_.get()));
    end(std::move(chosen));
  }

  GtkFileChooserNative* chooser() const { return chooser_.get(); }

 private:
  void end(std::optional<std::filesystem::path> chosen) {
    // Every way of ending comes here, so this runs once even when a response arrives after
    // `respond`.
    if (std::exchange(ended_, true)) return;
    // Kept until this returns, even when the completion drops the last handle.
    const auto keep = std::move(self_);
    response_.disconnect();
    const auto completion = std::move(completion_);
    if (completion) completion(std::move(chosen));
  }

  static void onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* self = static_cast<GtkSavePanel*>(data);
    runAtCallbackBoundary("The save panel's response signal", [&]() {
      std::optional<std::filesystem::path> chosen;
      // Any response other than accept, such as cancel or closing the chooser, gives none.
      if (response == GTK_RESPONSE_ACCEPT) {
        GCharPtr filename(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
        if (filename) chosen = std::filesystem::path(filename.get());
      }
      self->end(std::move(chosen));
    });
  }

  GObjectPtr<GtkFileChooserNative> chooser_;
  SavePanelPresenter::Completion completion_;
  SignalConnection response_;
  std::shared_ptr<GtkSavePanel> self_;
  bool ended_ = false;
};

}  // namespace

std::shared_ptr<SavePanel> GtkSavePanelPresenter::present(const std::string& proposedName, Completion completion) {
  auto panel = std::make_shared<GtkSavePanel>(proposedName, std::move(completion));
  panel->show();
  return panel;
}

GtkFileChooserNative* GtkSavePanelPresenter::chooserOf(const SavePanel& panel) {
  // Null for panels from other presenters.
  const auto* ours = dynamic_cast<const GtkSavePanel*>(&panel);
  return ours != nullptr ? ours->chooser() : nullptr;
}

void GtkSavePanelPresenter::respondAsUser(SavePanel& panel, std::optional<std::filesystem::path> chosen) {
  if (auto* ours = dynamic_cast<GtkSavePanel*>(&panel)) ours->respond(std::move(chosen));
}

}  // namespace halvo
