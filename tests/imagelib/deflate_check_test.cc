#include "imagelib/codecs/png/deflate_check.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/deflate_writer.h"

namespace pixnib {
namespace {

using test::CodeLengths;
using test::DeflateWriter;
using test::SparseLengths;

// zlib's verdict on a raw deflate stream: whether it inflates to its end, and how many bytes come
// out before it stops.
struct Verdict {
  bool accepted = false;
  uint64_t produced = 0;
};

Verdict WithZlib(const std::string& stream) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::vector<uint8_t> out(1 << 20);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  int status = Z_OK;
  Verdict verdict;
  while (status == Z_OK) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    status = inflate(&z, Z_NO_FLUSH);
    verdict.produced += out.size() - z.avail_out;
  }
  inflateEnd(&z);
  EXPECT_TRUE(status == Z_STREAM_END || status == Z_DATA_ERROR) << "the stream is cut short";
  verdict.accepted = status == Z_STREAM_END;
  return verdict;
}

// The walk's verdict, the stream given in pieces that end at `cuts` (ascending offsets).
Verdict WithCheck(const std::string& stream, const std::vector<size_t>& cuts) {
  DeflateCheck check(/*count_output=*/true);
  const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
  size_t from = 0;
  for (size_t cut : cuts) {
    check.Take({bytes + from, bytes + cut});
    from = cut;
  }
  check.Take({bytes + from, bytes + stream.size()});
  return {!check.refused(), check.refused() ? check.intact() : 0};
}

// Lengths giving literals 'A' and 'B', the end code and the length-3 code (257) two bits each.
CodeLengths FourLiterals() { return SparseLengths(258, {{'A', 2}, {'B', 2}, {256, 2}, {257, 2}}); }
CodeLengths TwoDistances() { return SparseLengths(2, {{0, 1}, {1, 1}}); }

// A block with codes of its own: its header, then the symbols (a symbol 257 to 264 is followed
// by distance code 0, one byte back).
void WriteBlock(DeflateWriter& writer, const CodeLengths& literals, const CodeLengths& distances,
                const std::vector<int>& symbols, bool final = true) {
  writer.DynamicHeader(final, literals, distances);
  for (int symbol : symbols) {
    writer.Symbol(literals, symbol);
    if (symbol > 256) writer.Symbol(distances, 0);
  }
}

std::string Block(const CodeLengths& literals, const CodeLengths& distances,
                  const std::vector<int>& symbols) {
  DeflateWriter writer;
  WriteBlock(writer, literals, distances, symbols);
  return writer.Finish();
}

// A block of the fixed codes: 'A', then `tail` written by the caller.
std::string FixedBlock(const std::function<void(DeflateWriter&)>& tail) {
  DeflateWriter writer;
  writer.Bits(1, 1);
  writer.Bits(1, 2);
  // 'A' (65): eight bits, 0x30 + 65, highest first.
  for (int i = 7; i >= 0; --i) writer.Bits((0x30 + 65) >> i & 1, 1);
  tail(writer);
  writer.Bits(0, 16);
  return writer.Finish();
}

// A header that stops at its code-length code, then zero bytes enough for the rest.
std::string CodeLengthCodeOnly(std::initializer_list<std::pair<int, int>> coded) {
  std::array<uint8_t, 19> lengths = {};
  for (const auto& [symbol, length] : coded) lengths.at(symbol) = static_cast<uint8_t>(length);
  DeflateWriter writer;
  writer.CodeLengthCodeHeader(true, lengths);
  return writer.Finish() + std::string(400, '\0');
}

// Symbols 0 to 13 with codes of 1 to 14 bits, then `longest` (symbols) with 15-bit codes: the
// end code and 255 make the set complete.
CodeLengths UpToFifteenBits(std::initializer_list<int> longest) {
  CodeLengths lengths(257, 0);
  for (int symbol = 0; symbol < 14; ++symbol) lengths[symbol] = static_cast<uint8_t>(symbol + 1);
  for (int symbol : longest) lengths[symbol] = 15;
  return lengths;
}

// Each stream is judged by zlib and by the walk, which must agree on whether it is refused and,
// when it is, how many bytes come out before. The walk takes the stream whole, cut in two at
// every byte, and a byte at a time.
TEST(DeflateCheck, RefusesTheCodeSetsAndCodesThatZlibRefuses) {
  const struct Case {
    const char* name;
    std::string stream;
    bool accepted;
  } cases[] = {
      {"complete codes", Block(FourLiterals(), TwoDistances(), {'A', 'B', 257, 256}), true},
      {"literal/length codes over-subscribed",
       Block(SparseLengths(258, {{'A', 2}, {'B', 2}, {'C', 2}, {256, 2}, {257, 2}}),
             TwoDistances(), {'A', 256}),
       false},
      {"literal/length codes incomplete, the data using only codes it has",
       Block(SparseLengths(257, {{'A', 2}, {'B', 2}, {256, 2}}), TwoDistances(), {'A', 'B', 256}),
       false},
      {"only the end code, of one bit", Block(SparseLengths(257, {{256, 1}}), TwoDistances(), {256}),
       true},
      {"the one-bit pattern that lone end code leaves out",
       [] {
         DeflateWriter writer;
         writer.DynamicHeader(true, SparseLengths(257, {{256, 1}}), TwoDistances());
         writer.Bits(1, 1);
         writer.Bits(0, 16);
         return writer.Finish();
       }(),
       false},
      {"one distance code, of one bit",
       Block(FourLiterals(), SparseLengths(1, {{0, 1}}), {'A', 257, 256}), true},
      {"one distance code, of two bits",
       Block(FourLiterals(), SparseLengths(1, {{0, 2}}), {'A', 256}), false},
      {"two distance codes, incomplete",
       Block(FourLiterals(), SparseLengths(2, {{0, 1}, {1, 2}}), {'A', 256}), false},
      {"distance codes over-subscribed",
       Block(FourLiterals(), SparseLengths(3, {{0, 1}, {1, 1}, {2, 1}}), {'A', 256}), false},
      {"no distance codes, no match", Block(FourLiterals(), CodeLengths(1, 0), {'A', 'B', 256}),
       true},
      {"no distance codes, then a match",
       [] {
         DeflateWriter writer;
         writer.DynamicHeader(true, FourLiterals(), CodeLengths(1, 0));
         writer.Symbol(FourLiterals(), 'A');
         writer.Symbol(FourLiterals(), 257);
         writer.Bits(0, 16);
         return writer.Finish();
       }(),
       false},
      {"code-length code over-subscribed",
       CodeLengthCodeOnly({{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 4}, {6, 4}, {7, 4}, {8, 4},
                           {9, 4}, {10, 4}, {11, 4}, {12, 4}, {13, 4}, {14, 4}, {15, 4}, {16, 4}}),
       false},
      {"code-length code incomplete",
       CodeLengthCodeOnly({{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 4}, {6, 4}, {7, 4}, {8, 4},
                           {9, 4}, {10, 4}, {11, 4}, {12, 4}, {13, 4}, {14, 4}}),
       false},
      {"code-length code of one symbol, one bit", CodeLengthCodeOnly({{0, 1}}), false},
      {"code-length code of no symbols", CodeLengthCodeOnly({}), false},
      {"codes up to 15 bits, complete",
       Block(UpToFifteenBits({255, 256}), TwoDistances(), {0, 13, 255, 7, 256}), true},
      {"codes up to 15 bits, one 15-bit code short",
       Block(UpToFifteenBits({256}), TwoDistances(), {0, 13, 256}), false},
      {"codes up to 15 bits, one 15-bit code too many",
       Block(UpToFifteenBits({254, 255, 256}), TwoDistances(), {0, 256}), false},
      {"too many literal/length codes",
       Block(SparseLengths(287, {{'A', 1}, {256, 1}}), TwoDistances(), {'A', 256}), false},
      {"fixed codes, literal/length symbol 286",
       FixedBlock([](DeflateWriter& w) {
         for (int i = 7; i >= 0; --i) w.Bits((0xC0 + 286 - 280) >> i & 1, 1);
       }),
       false},
      {"fixed codes, distance symbol 30",
       FixedBlock([](DeflateWriter& w) {
         for (int i = 6; i >= 0; --i) w.Bits(1 >> i & 1, 1);  // 257, length 3
         for (int i = 4; i >= 0; --i) w.Bits(30 >> i & 1, 1);
       }),
       false},
      {"fixed codes, a match and the end",
       FixedBlock([](DeflateWriter& w) {
         for (int i = 6; i >= 0; --i) w.Bits(1 >> i & 1, 1);  // 257, length 3
         w.Bits(0, 5);                                          // distance 1
         w.Bits(0, 7);                                          // the end code
       }),
       true},
      {"a stored block", std::string("\x01\x03\x00\xFC\xFFxyz", 8), true},
      {"a stored block whose lengths disagree", std::string("\x01\x03\x00\xFC\xFExyz", 8), false},
      {"a block of the reserved type", std::string("\x07\x00", 2), false},
      {"a complete block, a stored one, then one whose codes are incomplete",
       [] {
         DeflateWriter writer;
         WriteBlock(writer, FourLiterals(), TwoDistances(), {'A', 'B', 256}, false);
         writer.Bits(0, 3);
         writer.AlignToByte();
         writer.Bytes(std::string("\x02\x00\xFD\xFFxy", 6));
         WriteBlock(writer, SparseLengths(257, {{'A', 2}, {'B', 2}, {256, 2}}), TwoDistances(),
                    {256});
         return writer.Finish();
       }(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict zlib = WithZlib(c.stream);
    ASSERT_EQ(zlib.accepted, c.accepted);
    const auto expect_zlibs = [&](const std::vector<size_t>& cuts) {
      const Verdict walked = WithCheck(c.stream, cuts);
      EXPECT_EQ(walked.accepted, zlib.accepted);
      if (!zlib.accepted) {
        EXPECT_EQ(walked.produced, zlib.produced);
      }
    };
    expect_zlibs({});
    std::vector<size_t> every_byte;
    for (size_t cut = 1; cut < c.stream.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "cut at " << cut);
      expect_zlibs({cut});
      every_byte.push_back(cut);
    }
    expect_zlibs(every_byte);
  }
}

// Streams of real encoders, with every kind of block and run of code lengths they write, are
// walked to their end, given whole and in pieces of any size.
TEST(DeflateCheck, TakesWhatZlibWrites) {
  std::mt19937 random(7);
  std::string data;
  for (int i = 0; i < 3000; ++i) data += "pixels, rows and thumbnails " + std::to_string(i % 97);
  for (int i = 0; i < 60000; ++i) data.push_back(static_cast<char>(random() % (i % 7 + 2)));
  const struct {
    int level;
    int strategy;
  } encoders[] = {{0, Z_DEFAULT_STRATEGY}, {1, Z_DEFAULT_STRATEGY}, {6, Z_DEFAULT_STRATEGY},
                  {9, Z_DEFAULT_STRATEGY}, {6, Z_FIXED},            {6, Z_HUFFMAN_ONLY},
                  {6, Z_RLE}};
  for (const auto& encoder : encoders) {
    SCOPED_TRACE(testing::Message() << "level " << encoder.level << ", strategy "
                                    << encoder.strategy);
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, encoder.level, Z_DEFLATED, -15, 9, encoder.strategy), Z_OK);
    std::string stream(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(stream.data());
    z.avail_out = static_cast<uInt>(stream.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    stream.resize(stream.size() - z.avail_out);
    deflateEnd(&z);

    EXPECT_TRUE(WithCheck(stream, {}).accepted);
    std::vector<size_t> cuts;
    for (size_t cut = random() % 64; cut < stream.size(); cut += 1 + random() % 64) {
      cuts.push_back(cut);
    }
    EXPECT_TRUE(WithCheck(stream, cuts).accepted);
  }
}

}  // namespace
}  // namespace pixnib
