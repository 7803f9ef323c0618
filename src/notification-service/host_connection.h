#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "notification-service/host_protocol.h"
#include "notification-service/notification_service.h"

namespace halvo {

// The service's side of its conversation with the host: the bytes of standard input go in, one
// delivery line per request comes out, and the end of input lets the pending request finish in
// the ordinary way (by its preview or its deadline) before the conversation is over. Lines that
// are not messages of the protocol are ignored without a word, and the conversation goes on.
class HostConnection {
 public:
  // Writes one line, line feed included, to the host.
  using LineWriter = std::function<void(std::string_view line)>;

  // `finished` runs once, when the input has ended and no request is pending any more; it may
  // run from inside a delivery.
  HostConnection(std::shared_ptr<NotificationService> service, LineWriter write, std::function<void()> finished);
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;

  void receive(std::string_view bytes);
  void endOfInput();

  bool isFinished() const;

 private:
  struct State;

  static void handleLine(const std::shared_ptr<State>& state, std::string_view line);
  static void finishIfDone(State& state);

  std::shared_ptr<State> state_;
  HostProtocol::LineSplitter splitter_;
};

}  // namespace halvo
