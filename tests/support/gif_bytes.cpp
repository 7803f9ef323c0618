#include "support/gif_bytes.h"

#include <algorithm>
#include <utility>

namespace halvo::test {

namespace {

void appendLittleEndian16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

// Packs variable-width codes least significant bit first, as GIF's LZW data is written.
class CodeWriter {
 public:
  void put(std::uint32_t code, int width) {
    bits_ |= static_cast<std::uint64_t>(code) << count_;
    count_ += width;
    while (count_ >= 8) {
      out_.push_back(static_cast<char>(bits_ & 0xFF));
      bits_ >>= 8;
      count_ -= 8;
    }
  }
  std::string finish() {
    if (count_ > 0) out_.push_back(static_cast<char>(bits_ & 0xFF));
    bits_ = 0;
    count_ = 0;
    return std::move(out_);
  }

 private:
  std::string out_;
  std::uint64_t bits_ = 0;
  int count_ = 0;
};

// LZW data of `pixels` pixels of colour 0 with a minimum code size of 2 (clear code 4, end code
// 5). On uniform input the encoder's longest match grows by one pixel with every code, so each
// code k after a clear stands for a run of k pixels and is the table entry 4 + k; the table is
// cleared before it fills.
std::string uniformLzw(std::uint64_t pixels) {
  constexpr std::uint32_t kClear = 4;
  constexpr std::uint32_t kEnd = 5;
  constexpr std::uint32_t kFirstFree = 6;
  constexpr std::uint32_t kTableLimit = 4095;
  CodeWriter writer;
  int width = 3;
  std::uint32_t next = kFirstFree;
  std::uint64_t run = 1;
  writer.put(kClear, width);
  while (pixels > 0) {
    std::uint64_t take = std::min(run, pixels);
    // A shorter last run than the table knows is spelled out pixel by pixel.
    if (take > 1 && 4 + take >= next) take = 1;
    writer.put(take == 1 ? 0 : static_cast<std::uint32_t>(4 + take), width);
    pixels -= take;
    if (pixels == 0) break;
    if (next >= kTableLimit) {
      writer.put(kClear, width);
      width = 3;
      next = kFirstFree;
      run = 1;
      continue;
    }
    ++next;
    if (next > (1U << width) && width < 12) ++width;
    run = take + 1;
  }
  writer.put(kEnd, width);
  const std::string data = writer.finish();

  // The minimum code size, the data in sub-blocks of at most 255 bytes, and the terminator.
  std::string out(1, '\x02');
  for (std::size_t offset = 0; offset < data.size(); offset += 255) {
    const std::size_t length = std::min<std::size_t>(255, data.size() - offset);
    out.push_back(static_cast<char>(length));
    out.append(data, offset, length);
  }
  out.push_back('\0');
  return out;
}

}  // namespace

std::string uniformGif(std::uint16_t screenWidth, std::uint16_t screenHeight, std::uint16_t frameWidth,
                       std::uint16_t frameHeight) {
  std::string gif("GIF89a");
  appendLittleEndian16(gif, screenWidth);
  appendLittleEndian16(gif, screenHeight);
  gif += std::string("\x80\0\0", 3);                 // a global table of two colours
  gif += std::string("\0\0\xFF\xFF\0\0", 6);         // blue, red
  gif.push_back(',');
  appendLittleEndian16(gif, 0);
  appendLittleEndian16(gif, 0);
  appendLittleEndian16(gif, frameWidth);
  appendLittleEndian16(gif, frameHeight);
  gif.push_back('\0');
  gif += uniformLzw(static_cast<std::uint64_t>(frameWidth) * frameHeight);
  gif.push_back(';');
  return gif;
}

}  // namespace halvo::test
