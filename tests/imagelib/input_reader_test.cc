// The input reader hands over the same bytes from a file, through its bounded buffer, as from
// memory, across buffer boundaries, skips and replays of held bytes.
#include "imagelib/codecs/input_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace pixnib {
namespace {

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

std::string ReadString(InputReader& reader, size_t count) {
  std::string out(count, '\0');
  out.resize(reader.Read(reinterpret_cast<uint8_t*>(out.data()), count));
  return out;
}

TEST(InputReaderTest, FileAndMemoryGiveTheSameBytes) {
  constexpr size_t kSize = 3 * InputReader::kBufferSize + 1234;
  const std::string bytes = Pattern(kSize);
  test::TempDir dir;
  ASSERT_TRUE(test::WriteFile(dir.File("input"), bytes));
  InputReader from_file = InputReader::OpenFile(dir.File("input"));
  InputReader from_memory = InputReader::OverBytes(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  for (InputReader* reader : {&from_file, &from_memory}) {
    SCOPED_TRACE(reader == &from_file ? "file" : "memory");
    ASSERT_TRUE(reader->ok());
    reader->Hold();
    EXPECT_EQ(ReadString(*reader, 10), bytes.substr(0, 10));
    // Within the buffer, then past it (the file's position moves on unread).
    ASSERT_TRUE(reader->Skip(90));
    ASSERT_TRUE(reader->Skip(InputReader::kBufferSize + 5000));
    const size_t at = 100 + InputReader::kBufferSize + 5000;
    EXPECT_EQ(reader->position(), at);
    // A read across the end of a buffer.
    EXPECT_EQ(ReadString(*reader, InputReader::kBufferSize), bytes.substr(at, InputReader::kBufferSize));
    const std::span<const uint8_t> peeked = reader->Peek();
    ASSERT_FALSE(peeked.empty());
    EXPECT_EQ(peeked[0], static_cast<uint8_t>(bytes[at + InputReader::kBufferSize]));
    // Back to the first byte, from memory, and on through the file without a gap.
    ASSERT_TRUE(reader->Replay());
    EXPECT_EQ(reader->position(), 0u);
    EXPECT_EQ(ReadString(*reader, at + 10), bytes.substr(0, at + 10));
    reader->Release();
    ASSERT_TRUE(reader->Skip(InputReader::kBufferSize - 10));
    reader->Advance(1);
    EXPECT_EQ(reader->position(), at + InputReader::kBufferSize + 1);
    // The rest, then the end.
    const size_t rest = kSize - reader->position();
    EXPECT_EQ(ReadString(*reader, rest + 10), bytes.substr(kSize - rest));
    EXPECT_TRUE(reader->Peek().empty());
  }
  // Skipping past the end: known at once in memory, at the next read for a file.
  EXPECT_FALSE(from_memory.Skip(kSize));
  EXPECT_TRUE(from_memory.Peek().empty());
  from_file.Skip(kSize);
  EXPECT_TRUE(from_file.Peek().empty());
}

// A file smaller than the buffer is read through a buffer of its own size, in whole pages; one
// that grows after it was opened is still read to its new end.
TEST(InputReaderTest, BufferSizedToTheFileStillReadsEveryByte) {
  constexpr size_t kPage = InputReader::kPageSize;
  const struct {
    size_t opened_size;  // the file's size when opened
    size_t final_size;   // its size when read
  } cases[] = {
      {1, 1},
      {kPage - 1, kPage - 1},
      {kPage, kPage},
      {kPage + 1, kPage + 1},
      {InputReader::kBufferSize, InputReader::kBufferSize},
      {InputReader::kBufferSize + 1, InputReader::kBufferSize + 1},
      {100, 5 * kPage + 3},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.opened_size << " then " << c.final_size);
    const std::string bytes = Pattern(c.final_size);
    ASSERT_TRUE(test::WriteFile(dir.File("input"), bytes.substr(0, c.opened_size)));
    InputReader reader = InputReader::OpenFile(dir.File("input"));
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(test::WriteFile(dir.File("input"), bytes));
    EXPECT_EQ(ReadString(reader, c.final_size + 1), bytes);
    EXPECT_TRUE(reader.Peek().empty());
  }
}

// A file's held bytes replay up to the limit and not one byte past it; a released hold does not
// replay.
TEST(InputReaderTest, HoldsAtMostTheLimit) {
  test::TempDir dir;
  for (const size_t size : {InputReader::kMaxHeldBytes, InputReader::kMaxHeldBytes + 1}) {
    ASSERT_TRUE(test::WriteFile(dir.File("input"), Pattern(size)));
    InputReader reader = InputReader::OpenFile(dir.File("input"));
    reader.Hold();
    ASSERT_TRUE(reader.Skip(size - 1));
    ASSERT_EQ(reader.Peek().size(), 1u);  // the last byte is read
    EXPECT_EQ(reader.Replay(), size == InputReader::kMaxHeldBytes) << size;
  }
  InputReader reader = InputReader::OpenFile(dir.File("input"));
  reader.Hold();
  reader.Release();
  EXPECT_FALSE(reader.Replay());
}

TEST(InputReaderTest, OpensOnlyRegularFiles) {
  test::TempDir dir;
  EXPECT_FALSE(InputReader::OpenFile(dir.File("missing")).ok());
  EXPECT_FALSE(InputReader::OpenFile(dir.path()).ok());
  ASSERT_TRUE(test::WriteFile(dir.File("empty"), ""));
  InputReader empty = InputReader::OpenFile(dir.File("empty"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.Peek().empty());
}

}  // namespace
}  // namespace pixnib
