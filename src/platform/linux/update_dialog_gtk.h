#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/feed_updater_backend.h"

namespace halvo {

// Shows what an update check found in a small dialog that blocks nothing: the new version with a
// button that opens its page in the default browser, or, after a check the user asked for, that
// Halvo is up to date or that the check failed. One dialog at a time: a new finding replaces the
// dialog still open. Texts from the feed are shown as plain text, never as markup.
class UpdateDialogPresenter final : public UpdatePresenter {
 public:
  // The response of the button that opens the page.
  static constexpr int kOpenPageResponse = 1;

  // `parent` names the window the dialog belongs to (the main window), or null for none.
  explicit UpdateDialogPresenter(std::function<GtkWindow*()> parent = {});
  ~UpdateDialogPresenter() override;
  UpdateDialogPresenter(const UpdateDialogPresenter&) = delete;
  UpdateDialogPresenter& operator=(const UpdateDialogPresenter&) = delete;

  void showUpdateAvailable(const std::string& version, const Url& page) override;
  void showUpToDate(const std::string& currentVersion) override;
  void showCheckFailed() override;

  // The dialog on screen, or null.
  GtkWidget* dialog() const;

  struct State;

 private:
  void show(const std::string& title, const std::string& detail, const std::string* page);

  std::function<GtkWindow*()> parent_;
  std::shared_ptr<State> state_;
};

}  // namespace halvo
