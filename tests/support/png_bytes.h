#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halvo::test {

// Pieces of PNG files that tests assemble byte by byte, so that an image's size and content are
// exactly what the test needs.
void appendBigEndian(std::string& out, std::uint32_t value);

// Appends one chunk: length, type, data and the CRC-32 of type and data.
void appendPngChunk(std::string& png, std::string_view type, std::string_view data);

}  // namespace halvo::test
