#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvo {

// The JSON lines that the push layer (the host) and the notification service exchange: requests
// and time-outs on the service's standard input, deliveries on its standard output. Pure text
// handling; reading and writing the descriptors is the program's business.
class HostProtocol {
 public:
  // `{"type":"request","id":ID,"content":CONTENT}`: one notification to rewrite.
  struct Request {
    std::string id;
    nlohmann::json content;  // always an object
  };
  // `{"type":"timeWillExpire"}`: the host's time for the pending request runs out.
  struct TimeWillExpire {};
  using Message = std::variant<Request, TimeWillExpire>;

  // A notification's content is a few kilobytes; a line longer than this is not one the host
  // sends, and is dropped as it arrives instead of being held in memory.
  static constexpr std::size_t kMaxLineBytes = 1024 * 1024;

  // The message of one line (without its line feed), or none for a line that is not JSON, is
  // not an object, has an unknown "type", or is a request without a string "id" or an object
  // "content". Members other than those are ignored.
  static std::optional<Message> parseLine(std::string_view line);

  // `{"type":"deliver","id":ID,"content":CONTENT}` and its line feed. Text that is not UTF-8
  // (which parsed input never holds) is written with U+FFFD in its place, never refused.
  static std::string deliverLine(std::string_view id, const nlohmann::json& content);

  // Cuts a byte stream into lines at each line feed. Lines longer than kMaxLineBytes are
  // dropped whole; their bytes are never kept beyond the cap.
  class LineSplitter {
   public:
    // The complete lines among the bytes so far, without their line feeds.
    std::vector<std::string> feed(std::string_view bytes);
    // At the end of the stream: the last line when it had no line feed of its own.
    std::optional<std::string> finish();

   private:
    std::string pending_;
    // Set while the rest of an overlong line is skipped up to its line feed.
    bool skipping_ = false;
  };
};

}  // namespace halvo
