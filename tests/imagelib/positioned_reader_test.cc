// PositionedReader: reads at positions of the caller's choice, through the reader's own buffer or
// a window, from a file and from memory alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "imagelib/codecs/input_reader.h"
#include "imagelib/codecs/positioned_reader.h"
#include "support/run_binary.h"

namespace pixnib {
namespace {

std::vector<uint8_t> Counting(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

std::vector<uint8_t> ReadAt(PositionedReader& reader, uint64_t position, size_t count, bool& ok) {
  std::vector<uint8_t> out(count);
  ok = reader.ReadAt(position, out.data(), count);
  return out;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t at, size_t count) {
  return {bytes.begin() + static_cast<ptrdiff_t>(at),
          bytes.begin() + static_cast<ptrdiff_t>(at + count)};
}

TEST(PositionedReaderTest, ReadsAtAnyPositionWithAndWithoutAWindow) {
  const std::vector<uint8_t> bytes = Counting(100000);
  const test::TempDir dir;
  ASSERT_TRUE(test::WriteFile(dir.File("input"), std::string(bytes.begin(), bytes.end())));
  for (const bool from_file : {true, false}) {
    for (const size_t window : {size_t{0}, size_t{4096}}) {
      SCOPED_TRACE(testing::Message() << (from_file ? "file" : "memory") << ", window " << window);
      InputReader input = from_file ? InputReader::OpenFile(dir.File("input"))
                                    : InputReader::OverBytes(bytes);
      ASSERT_TRUE(input.ok());
      PositionedReader reader(input, window);
      bool ok = false;
      // Front to back, then back, then far on, then across the window's edge.
      for (const auto& [at, count] : std::vector<std::pair<size_t, size_t>>{
               {0, 100}, {100, 3000}, {50, 10}, {90000, 4096}, {4090, 20}, {99990, 10}}) {
        EXPECT_EQ(ReadAt(reader, at, count, ok), Slice(bytes, at, count)) << at;
        EXPECT_TRUE(ok) << at;
      }
      // Past the end, and (with a window) more than the window at once.
      ReadAt(reader, 99995, 10, ok);
      EXPECT_FALSE(ok);
      ReadAt(reader, 0, 5000, ok);
      EXPECT_EQ(ok, window == 0);
      // Reads at positions never move the reader's own front-to-back position.
      EXPECT_EQ(input.position(), window == 0 ? 3100u : 0u);
    }
  }
}

TEST(PositionedReaderTest, PeekAtViewsTheWindow) {
  const std::vector<uint8_t> bytes = Counting(10000);
  InputReader input = InputReader::OverBytes(bytes);
  PositionedReader reader(input, 4096);
  const auto view = [](std::span<const uint8_t> span) {
    return std::vector<uint8_t>(span.begin(), span.end());
  };
  EXPECT_EQ(view(reader.PeekAt(10, 100)), Slice(bytes, 10, 100));
  // At most what the window holds from there: it was filled from 10.
  EXPECT_EQ(view(reader.PeekAt(4000, 1000)), Slice(bytes, 4000, 106));
  // Outside the window it is refilled from there.
  EXPECT_EQ(view(reader.PeekAt(9000, 5000)), Slice(bytes, 9000, 1000));
  EXPECT_TRUE(reader.PeekAt(10000, 1).empty());
  EXPECT_TRUE(reader.PeekAt(10, 0).empty());
  PositionedReader windowless(input, 0);
  EXPECT_TRUE(windowless.PeekAt(10, 100).empty());
}

}  // namespace
}  // namespace pixnib
