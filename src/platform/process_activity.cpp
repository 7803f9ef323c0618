/*
 * Supplies the one shared do-nothing ProcessActivity: its tokens only mark an open activity, and
 * every call to inert() returns that instance.
 */
#include "platform/process_activity.h"

namespace halvo {
namespace {

class InertProcessActivity final : public ProcessActivity {
 public:
  std::unique_ptr<Token> begin(std::string_view) override { return std::make_unique<Token>(); }
};

}  // namespace

std::shared_ptr<ProcessActivity> ProcessActivity::inert() {
  static const auto instance = std::make_shared<InertProcessActivity>();
  return instance;
}

}  // namespace halvo
