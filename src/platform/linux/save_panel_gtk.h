#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/save_panel.h"

namespace halvo {

// Save panels on the desktop's own file chooser (GtkFileChooserNative: the portal's chooser where
// the desktop offers one, GTK's dialog otherwise), each on its own: attached to no window and not
// modal, so the application stays usable while it is open. A panel keeps itself alive until it
// has ended.
class GtkSavePanelPresenter final : public SavePanelPresenter {
 public:
  // The chooser's title.
  static constexpr const char* kTitle = "Save";

  std::shared_ptr<SavePanel> present(const std::string& proposedName, Completion completion) override;

  // The chooser behind a panel this presenter made; null for any other panel.
  static GtkFileChooserNative* chooserOf(const SavePanel& panel);

  // Ends a panel this presenter made as the user ends it: the chooser closes and the completion
  // gets `chosen` (none: the user pressed Cancel). For GUI tests, which cannot click in the
  // desktop's chooser; nothing happens for any other panel or one that has ended.
  static void respondAsUser(SavePanel& panel, std::optional<std::filesystem::path> chosen);
};

}  // namespace halvo
