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
    // The id's JSON text as it came (a string literal, quotes and escapes included), echoed
    // unchanged in the delivery.
    std::string idText;
    // The content read as a JSON object; none when it holds what the service's JSON reader
    // refuses although it is valid JSON (nesting deeper than 64 levels, a number beyond the range
    // of a double, a lone surrogate escape). The service cannot rewrite such a content; it is
    // answered at once with the content as it came.
    std::optional<nlohmann::json> content;
    // The content's JSON text as it came.
    std::string contentText;
  };
  // `{"type":"timeWillExpire"}`: the host's time for the pending request runs out.
  struct TimeWillExpire {};
  using Message = std::variant<Request, TimeWillExpire>;

  // A notification's content is a few kilobytes; a line longer than this is not one the host
  // sends, and is dropped as it arrives instead of being held in memory.
  static constexpr std::size_t kMaxLineBytes = 1024 * 1024;

  // The message of one line (without its line feed), or none for a line that is not valid JSON
  // text, is not an object, has an unknown "type", or is a request without a string "id" or an
  // object "content". Members other than those are ignored; of a member given twice, the last
  // counts. A line's validity is judged by the JSON grammar alone, so that a request is never
  // lost to a limit of the reader (any depth, any number, any escape).
  static std::optional<Message> parseLine(std::string_view line);

  // `{"type":"deliver","id":ID,"content":CONTENT}` and its line feed, with the id's text as it
  // came. Text that is not UTF-8 (which parsed input never holds) is written with U+FFFD in its
  // place, never refused.
  static std::string deliverLine(std::string_view idText, const nlohmann::json& content);
  // The same with the content's JSON text as it came, for a content that could not be read.
  static std::string deliverLineAsReceived(std::string_view idText, std::string_view contentText);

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
