// Hostile files end to end: truncated pictures, files cut short while they are read, headers that
// claim absurd sizes, a decompression bomb, garbage compressed data and a full disk. Each run must end with its one outcome line,
// within a bounded address space (outside the sanitizer build, whose runtime cannot live under
// one), and leave nothing behind but what it was given and, on success, the thumbnail.
#include <stdlib.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/run_binary.h"

namespace pixnib::test {
namespace {

constexpr char kSuccess[] = "File successfully thumbed.\r\n";
constexpr char kDamaged[] = "ERROR: Damaged/bad file?\r\n";
constexpr char kCannotWrite[] = "ERROR: Cannot write output file\r\n";

// Far more than a thumbnail run needs, far less than any of these files claims.
#ifdef PIXNIB_SANITIZED
constexpr uint64_t kAddressSpace = 0;
#else
constexpr uint64_t kAddressSpace = uint64_t{256} << 20;
#endif
// Only to catch a hang: every run here takes well under a second.
constexpr int kHangSeconds = 30;

void PutBigEndian(std::string& bytes, size_t at, uint32_t value, int count) {
  for (int i = 0; i < count; ++i) {
    bytes[at + i] = static_cast<char>(value >> (8 * (count - 1 - i)));
  }
}

std::string BigEndian32(uint32_t value) {
  std::string bytes(4, '\0');
  PutBigEndian(bytes, 0, value, 4);
  return bytes;
}

uint32_t Crc32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string PngChunk(std::string_view type, std::string_view data) {
  const std::string body = std::string(type) + std::string(data);
  return BigEndian32(static_cast<uint32_t>(data.size())) + body + BigEndian32(Crc32(body));
}

// The size fields of the first SOF segment (baseline, extended or progressive).
std::string WithJpegSize(std::string jpeg, uint16_t width, uint16_t height) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && marker >= 0xC0 && marker <= 0xC2) {
      PutBigEndian(jpeg, i + 5, height, 2);
      PutBigEndian(jpeg, i + 7, width, 2);
      return jpeg;
    }
  }
  return std::string();
}

// The IHDR size fields, with the chunk's checksum made right again so only the size is wrong.
std::string WithPngSize(std::string png, uint32_t width, uint32_t height) {
  PutBigEndian(png, 16, width, 4);
  PutBigEndian(png, 20, height, 4);
  PutBigEndian(png, 29, Crc32(std::string_view(png).substr(12, 17)), 4);
  return png;
}

std::string WithGifScreen(std::string gif, uint16_t width, uint16_t height) {
  gif[6] = static_cast<char>(width & 0xFF);
  gif[7] = static_cast<char>(width >> 8);
  gif[8] = static_cast<char>(height & 0xFF);
  gif[9] = static_cast<char>(height >> 8);
  return gif;
}

// Every byte of the first frame's LZW data set to 0xFF, the block structure kept: the first code
// read then names a table entry that does not exist yet.
std::string WithGarbageLzw(std::string gif) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(gif[i]); };
  size_t i = 13;
  if (at(10) & 0x80) i += size_t{3} << ((at(10) & 7) + 1);
  while (i < gif.size() && at(i) == 0x21) {  // extensions: label, then sub-blocks
    for (i += 2; i < gif.size() && at(i) != 0; i += at(i) + 1) {
    }
    ++i;
  }
  if (i >= gif.size() || at(i) != 0x2C) return std::string();
  i += 10;
  if (at(i - 1) & 0x80) i += size_t{3} << ((at(i - 1) & 7) + 1);
  for (++i; i < gif.size() && at(i) != 0; i += at(i) + 1) {
    std::fill(gif.begin() + static_cast<std::ptrdiff_t>(i) + 1,
              gif.begin() + static_cast<std::ptrdiff_t>(i) + 1 + at(i), '\xFF');
  }
  return gif;
}

// Deflate packs bits from the least significant end; Huffman codes go most significant bit first.
class BitWriter {
 public:
  void Put(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      pending_ |= ((value >> i) & 1u) << filled_;
      if (++filled_ == 8) Flush();
    }
  }
  void PutCode(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) Put(code >> i, 1);
  }
  std::string Finish() {
    if (filled_ > 0) Flush();
    return std::move(bytes_);
  }

 private:
  void Flush() {
    bytes_.push_back(static_cast<char>(pending_));
    pending_ = 0;
    filled_ = 0;
  }
  std::string bytes_;
  uint32_t pending_ = 0;
  int filled_ = 0;
};

// A zlib stream of `count` zero bytes at deflate's best ratio (1032:1): one dynamic block whose
// only codes are literal 0 and end-of-block (2 bits each) and length 258 at distance 1 (1 bit
// each), so each 258 zeros cost 2 bits.
std::string ZlibZeros(uint64_t count) {
  BitWriter out;
  out.Put(1, 1);   // final block
  out.Put(2, 2);   // dynamic Huffman codes
  out.Put(29, 5);  // 286 literal/length codes
  out.Put(0, 5);   // 1 distance code
  out.Put(14, 4);  // 18 code length codes, in the order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1
  for (const int length : {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2}) out.Put(length, 3);
  // Code length codes: 18 is "0", 1 is "10", 2 is "11".
  out.PutCode(3, 2);                    // literal 0: length 2
  out.PutCode(0, 1), out.Put(127, 7);   // literals 1..138: none
  out.PutCode(0, 1), out.Put(106, 7);   // literals 139..255: none
  out.PutCode(3, 2);                    // end of block: length 2
  out.PutCode(0, 1), out.Put(17, 7);    // lengths 257..284: none
  out.PutCode(2, 2);                    // length 285 (258 bytes): length 1
  out.PutCode(2, 2);                    // distance 0 (1 byte back): length 1
  // Literal/length codes: 285 is "0", literal 0 is "10", end of block "11"; distance 0 is "0".
  out.PutCode(2, 2);
  const uint64_t matches = (count - 1) / 258;
  for (uint64_t i = 0; i < matches; ++i) out.Put(0, 2);
  for (uint64_t i = 0; i < (count - 1) % 258; ++i) out.PutCode(2, 2);
  out.PutCode(3, 2);
  const uint32_t adler = static_cast<uint32_t>(count % 65521) << 16 | 1u;
  return "\x78\x01" + out.Finish() + BigEndian32(adler);
}

// A 1-bit grey PNG of width x height whose every row is zeros.
std::string ZeroPng(uint32_t width, uint32_t height) {
  std::string header = BigEndian32(width) + BigEndian32(height);
  header += std::string("\x01\x00\x00\x00\x00", 5);  // depth 1, grey, deflate, no filter, plain
  const uint64_t row_bytes = 1 + (uint64_t{width} + 7) / 8;
  return "\x89PNG\r\n\x1a\n" + PngChunk("IHDR", header) +
         PngChunk("IDAT", ZlibZeros(row_bytes * height)) + PngChunk("IEND", "");
}

// A tmpfs of a few pages, filled to the last byte, mounted while the object lives.
class FullDisk {
 public:
  explicit FullDisk(const std::string& path) : path_(path) {
    std::filesystem::create_directory(path_);
    mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0;
  }
  ~FullDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // Writes a file until the disk refuses even one more byte.
  bool Fill() const {
    const std::unique_ptr<FILE, int (*)(FILE*)> file(fopen((path_ + "/filler").c_str(), "wb"),
                                                      fclose);
    if (!file) return false;
    setvbuf(file.get(), nullptr, _IONBF, 0);
    const std::string page(4096, 'f');
    while (fwrite(page.data(), 1, page.size(), file.get()) == page.size()) {
    }
    while (fwrite("f", 1, 1, file.get()) == 1) {
    }
    return true;
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

enum class Output {
  kWorkDir,        // thumb.jpg beside the input
  kFullDisk,       // thumb.jpg on a full disk
  kFullDiskOld,    // thumb.jpg on a full disk, where an earlier thumb.jpg already lies
  kFullDiskLink,   // thumb.jpg on a full disk, a symlink to an earlier keep.jpg
};

struct HostileCase {
  std::string label;
  std::string input_name;
  std::string content;
  const char* expected_line;
  Output output = Output::kWorkDir;
};

TEST(Hostile, EveryFileEndsWithItsLineAndLeavesNothingBehind) {
  const std::string jpeg = MakeJpeg(MakeGradient(64, 48)).bytes;
  const std::string png = MakePng(AddAlpha(MakeGradient(64, 48), Opaque)).bytes;
  const std::string gif = MakeGif(AddAlpha(MakeBlocks(64, 48, 200), Opaque)).bytes;
  const std::string huge_jpeg = WithJpegSize(jpeg, 65500, 65500);
  const std::string garbage_gif = WithGarbageLzw(gif);
  ASSERT_FALSE(jpeg.empty() || png.empty() || gif.empty() || huge_jpeg.empty() ||
               garbage_gif.empty());

  std::vector<HostileCase> cases = {
      {"whole jpeg", "whole.jpg", jpeg, kSuccess},
      {"whole png", "whole.png", png, kSuccess},
      {"whole gif", "whole.gif", gif, kSuccess},
      {"empty jpeg", "empty.jpg", "", kDamaged},
      {"empty gif", "empty.gif", "", kDamaged},
      {"one byte jpeg", "one.jpg", "\xFF", kDamaged},
      {"one byte png", "one.png", "\x89", kDamaged},
      {"one byte gif", "one.gif", "G", kDamaged},
      {"jpeg claims 65500 x 65500", "huge.jpg", huge_jpeg, kDamaged},
      {"png claims 2^31-1 x 1", "wide.png", WithPngSize(png, 0x7FFFFFFF, 1), kDamaged},
      {"png bomb, 100000 x 100000 zeros", "bomb.png", ZeroPng(100000, 100000), kDamaged},
      {"gif screen claims 65535 x 65535", "screen.gif", WithGifScreen(gif, 65535, 65535), kDamaged},
      {"gif with garbage lzw data", "garbage.gif", garbage_gif, kDamaged},
      {"full disk", "whole.jpg", jpeg, kCannotWrite, Output::kFullDisk},
      {"full disk, earlier thumbnail kept", "whole.jpg", jpeg, kCannotWrite, Output::kFullDiskOld},
      {"full disk, symlink to an earlier thumbnail", "whole.jpg", jpeg, kCannotWrite,
       Output::kFullDiskLink},
  };
  // Cut inside the headers, then a quarter, half and three quarters of the way in.
  const std::vector<std::pair<std::string, std::string>> whole = {
      {"jpg", jpeg}, {"png", png}, {"gif", gif}};
  for (const auto& [ending, bytes] : whole) {
    for (const size_t cut : {size_t{2}, size_t{13}, bytes.size() / 4, bytes.size() / 2,
                             bytes.size() * 3 / 4}) {
      cases.push_back({ending + " cut at " + std::to_string(cut),
                       "cut" + std::to_string(cut) + "." + ending, bytes.substr(0, cut), kDamaged});
    }
  }

  bool full_disk_missing = false;
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.File(c.input_name), c.content));
    std::vector<std::string> expected_entries = {c.input_name};
    std::string output = dir.File("thumb.jpg");
    std::optional<FullDisk> disk;
    std::vector<std::string> expected_on_disk = {"filler"};
    if (c.output == Output::kWorkDir) {
      if (c.expected_line == std::string(kSuccess)) expected_entries.push_back("thumb.jpg");
    } else {
      disk.emplace(dir.File("disk"));
      expected_entries.push_back("disk");
      if (!disk->mounted()) {
        full_disk_missing = true;
        continue;
      }
      output = disk->path() + "/thumb.jpg";
      if (c.output == Output::kFullDiskOld) {
        ASSERT_TRUE(WriteFile(output, "earlier thumbnail"));
        expected_on_disk.push_back("thumb.jpg");
      }
      if (c.output == Output::kFullDiskLink) {
        ASSERT_TRUE(WriteFile(disk->path() + "/keep.jpg", "earlier thumbnail"));
        ASSERT_EQ(symlink("keep.jpg", output.c_str()), 0);
        expected_on_disk.push_back("keep.jpg");
        expected_on_disk.push_back("thumb.jpg");
      }
      ASSERT_TRUE(disk->Fill());
    }

    const RunResult run =
        RunPixnib({dir.File(c.input_name), output}, Stdout::kPipe, kHangSeconds, kAddressSpace);
    EXPECT_EQ(run.out, c.expected_line);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_code, 0);
    std::sort(expected_entries.begin(), expected_entries.end());
    EXPECT_EQ(DirectoryEntries(dir.path()), expected_entries);
    EXPECT_EQ(ReadFile(dir.File(c.input_name)), c.content);
    if (disk) {
      EXPECT_EQ(DirectoryEntries(disk->path()), expected_on_disk);
      if (c.output != Output::kFullDisk) {
        EXPECT_EQ(ReadFile(output), "earlier thumbnail");
      }
      if (c.output == Output::kFullDiskLink) {
        EXPECT_TRUE(std::filesystem::is_symlink(output));
      }
    }
  }
  if (full_disk_missing) GTEST_SKIP() << "no tmpfs could be mounted: the full-disk cases did not run";
}

// Sets an environment variable for the processes this one starts, until it goes.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() { unsetenv(name_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
};

// Another program cuts the input short right after pixnib opened it (a file replaced in place in
// a watched folder): the run still ends with its one line and exit status 0. A preloaded shim
// cuts the file at pixnib's first read or mapping of it, at a page boundary, so that the data up to
// the cut stay valid: a mapping read past the new end would end the process with SIGBUS.
TEST(Hostile, FileCutRightAfterItWasOpenedEndsWithItsLine) {
  RgbImage levels = MakeNoise(300, 200, 3);
  for (uint8_t& v : levels.pixels) v = static_cast<uint8_t>(v / 43 * 51);  // 216 colours
  const RgbaImage opaque = AddAlpha(levels, Opaque);
  const std::vector<std::pair<std::string, std::string>> pictures = {
      {"in.jpg", MakeJpeg(levels).bytes},
      {"in.png", MakePng(opaque).bytes},
      {"in.gif", MakeGif(opaque).bytes}};
  const ScopedEnvironment preload("LD_PRELOAD", PIXNIB_CUT_INPUT_SHIM);
  const ScopedEnvironment size("PIXNIB_TEST_CUT_SIZE", "8192");
  for (const auto& [name, bytes] : pictures) {
    SCOPED_TRACE(name);
    ASSERT_GT(bytes.size(), size_t{16384});
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.File(name), bytes));
    const ScopedEnvironment target("PIXNIB_TEST_CUT_PATH",
                                   std::filesystem::canonical(dir.File(name)).string());
    const RunResult run = RunPixnib({dir.File(name), dir.File("thumb.jpg")}, Stdout::kPipe,
                                    kHangSeconds, kAddressSpace);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, kDamaged);
    EXPECT_EQ(ReadFile(dir.File(name)).size(), 8192u);  // the shim did cut it
    EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{name});
  }
}

}  // namespace
}  // namespace pixnib::test
