#pragma once

namespace halvo {

// The count shown on the application's launcher icon (the dock or task bar entry).
class LauncherBadge {
 public:
  virtual ~LauncherBadge() = default;

  // Shows `count` on the icon; 0 or less takes the count away.
  virtual void show(int count) = 0;
};

}  // namespace halvo
