#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/web_page_prompts.h"

namespace halvo {

// The main web view's prompts on GTK: files through a non-modal GtkFileChooserNative (the
// desktop's own chooser where it offers one), and the media question in a non-modal dialog of our
// own with the buttons "Don't Allow" and "Allow". Prompts still open when this goes away are
// closed, and their requests refused.
class GtkWebPagePrompts final : public WebPagePrompts {
 public:
  // `parent`, when given, names the window the prompts belong to at the moment they are shown.
  explicit GtkWebPagePrompts(std::function<GtkWindow*()> parent = {});
  ~GtkWebPagePrompts() override;
  GtkWebPagePrompts(const GtkWebPagePrompts&) = delete;
  GtkWebPagePrompts& operator=(const GtkWebPagePrompts&) = delete;

  void chooseFiles(const FileChooserRequest& request,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void askMediaCapture(const MediaCaptureRequest& request, std::function<void(bool)> done) override;

  // The media dialogs on screen, oldest first.
  std::vector<GtkWidget*> mediaDialogs() const;

  // The prompts on screen, shared with their handlers; opaque outside the implementation.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace halvo
