#pragma once

#include <optional>

namespace halvo {

// What the display server tells about the user at the screen: the time since the last input and
// whether the displays are powered down. Either may be unknown (another display server, or one
// without the extension that tells).
class DisplayActivity {
 public:
  virtual ~DisplayActivity() = default;

  // Seconds since the last input event, or none.
  virtual std::optional<double> idleSeconds() = 0;

  // Whether the displays are asleep, or none when the server cannot tell.
  virtual std::optional<bool> screensAsleep() = 0;
};

}  // namespace halvo
