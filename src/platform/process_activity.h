#pragma once

#include <memory>
#include <string_view>

namespace halvo {

// Tells the system that the program is doing work the user asked for while it may have no window
// on screen, so that it is neither throttled nor ended for being idle. An activity lasts as long
// as its token: dropping the token ends it.
class ProcessActivity {
 public:
  class Token {
   public:
    virtual ~Token() = default;
  };

  virtual ~ProcessActivity() = default;

  // Begins an activity that lets the machine sleep when idle. `reason` says what the work is.
  virtual std::unique_ptr<Token> begin(std::string_view reason) = 0;

  // The Linux desktop has nothing of this kind to tell: a program with a hidden window keeps its
  // timers and is never ended for being idle. Its tokens stand for the open activity and do
  // nothing more.
  static std::shared_ptr<ProcessActivity> inert();
};

}  // namespace halvo
