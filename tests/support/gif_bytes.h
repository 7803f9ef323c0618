#pragma once

#include <cstdint>
#include <string>

namespace halvo::test {

// A GIF whose logical screen is `screenWidth` × `screenHeight` and whose one frame, at the top
// left, is `frameWidth` × `frameHeight` pixels of one colour (blue), with real compressed data
// for every pixel: a decoder fills the whole frame from it. With a small screen and a large
// frame this is the decompression bomb that a header reading only the screen lets through: a
// 16 × 16 screen with a 20,000 × 20,000 frame is about 270 KB and decodes to hundreds of megabytes.
std::string uniformGif(std::uint16_t screenWidth, std::uint16_t screenHeight, std::uint16_t frameWidth,
                       std::uint16_t frameHeight);

}  // namespace halvo::test
