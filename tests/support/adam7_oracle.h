// The whole-picture way to read an interlaced PNG, kept as the oracle for the decoder's streamed
// Adam7 rows: the whole image data inflated at once, each pass unfiltered, its pixels put in
// place in the whole picture. The result is written back as the same PNG stored without
// interlacing, whose rows the decoder's plain path then gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pixnib::test {

// `png` with its picture stored plainly (filter None, one image data chunk) and every other chunk
// kept; empty when `png` is not an interlaced PNG whose image data inflates to the passes.
std::string DeinterlacedPng(const std::string& png);

// A 32-bit field as PNG stores it (most significant byte first): read at `at`, or written.
uint32_t Load32(const std::string& bytes, size_t at);
std::string Store32(uint32_t value);

// A PNG chunk: its length, `type`, `data` and CRC.
std::string PngChunk(const std::string& type, const std::string& data);

}  // namespace pixnib::test
