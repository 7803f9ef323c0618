#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace halvo {

// One save panel on screen. Dropping the handle does not close the panel.
class SavePanel {
 public:
  virtual ~SavePanel() = default;
  // Ends the panel as if the user had pressed Cancel: it closes and its completion gets no path.
  // Nothing happens once the panel has ended.
  virtual void cancel() = 0;
};

// Shows the desktop's panel for choosing where to save a file.
class SavePanelPresenter {
 public:
  // The chosen file, or none when the user cancelled.
  using Completion = std::function<void(std::optional<std::filesystem::path>)>;

  virtual ~SavePanelPresenter() = default;

  // Opens a panel of its own (attached to no window, and blocking none) that proposes
  // `proposedName` as the file's name, lets the user create folders and asks before replacing an
  // existing file. `completion` runs exactly once, on the main loop, never before this returns.
  virtual std::shared_ptr<SavePanel> present(const std::string& proposedName, Completion completion) = 0;
};

}  // namespace halvo
