/*
 * Cuts standard input into lines, turns each into a protocol message, and passes requests to the
 * notification service with a handler that writes the delivery line. The shared State holds what
 * those handlers need; they hold it weakly, so a delivery after the connection is gone writes
 * nothing. At end of input a last unterminated line is still handled, and `finished` runs once the
 * service has no pending request, checked both there and after each delivery.
 */
#include "notification-service/host_connection.h"

#include <string>
#include <utility>
#include <variant>

namespace halvo {

// Shared with the content handlers the service holds, which may outlive the connection.
struct HostConnection::State {
  std::shared_ptr<NotificationService> service;
  LineWriter write;
  std::function<void()> finished;
  bool inputEnded = false;
  bool done = false;
};

HostConnection::HostConnection(std::shared_ptr<NotificationService> service, LineWriter write,
                               std::function<void()> finished)
    : state_(std::make_shared<State>()) {
  state_->service = std::move(service);
  state_->write = std::move(write);
  state_->finished = std::move(finished);
}

void HostConnection::receive(std::string_view bytes) {
  // Bytes after end of input are dropped, so no request can arrive once `finished` may have run.
  if (state_->inputEnded) return;
  for (const std::string& line : splitter_.feed(bytes)) handleLine(state_, line);
}

void HostConnection::endOfInput() {
  if (state_->inputEnded) return;
  if (const auto last = splitter_.finish()) handleLine(state_, *last);
  // Set only after the last line: a delivery it triggers at once still sees input open, and the
  // check below finishes instead.
  state_->inputEnded = true;
  finishIfDone(*state_);
}

bool HostConnection::isFinished() const { return state_->done; }

void HostConnection::handleLine(const std::shared_ptr<State>& state, std::string_view line) {
  std::optional<HostProtocol::Message> message = HostProtocol::parseLine(line);
  if (!message) return;
  if (std::holds_alternative<HostProtocol::TimeWillExpire>(*message)) {
    state->service->serviceExtensionTimeWillExpire();
    return;
  }
  HostProtocol::Request& request = std::get<HostProtocol::Request>(*message);
  if (!request.content) {
    // A content the service cannot read whole cannot be rewritten either: like any new request
    // it first ends the pending one, and is then answered at once with what it came with.
    state->service->finish(std::nullopt, std::nullopt);
    state->write(HostProtocol::deliverLineAsReceived(request.idText, request.contentText));
    return;
  }
  // Weak, so the handler the service keeps does not keep this state and its writer alive.
  std::weak_ptr<State> weak = state;
  state->service->didReceive(std::move(*request.content),
                             [weak, id = std::move(request.idText)](NotificationService::Content content) {
                               const std::shared_ptr<State> current = weak.lock();
                               if (!current) return;
                               current->write(HostProtocol::deliverLine(id, content));
                               finishIfDone(*current);
                             });
}

void HostConnection::finishIfDone(State& state) {
  // `done` keeps `finished` to a single call.
  if (!state.inputEnded || state.done || state.service->hasPendingRequest()) return;
  state.done = true;
  if (state.finished) state.finished();
}

}  // namespace halvo
