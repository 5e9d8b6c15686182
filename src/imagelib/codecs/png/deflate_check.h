// A walk through a deflate stream, block by block, beside the inflater, for the code sets that
// zlib refuses and ISA-L takes.
//
// ISA-L builds its tables from any code set that is not over-subscribed, and fails only where the
// data use a code the set leaves out. zlib refuses the set itself, in the block's header: an
// incomplete code-length code, and an incomplete literal/length or distance code, except one of a
// single code of one bit (inftrees.c). libpng, on zlib, therefore fails on files that ISA-L
// decodes. The walk reads every block's header as zlib does and steps over the block's codes to
// find the next header, decoding symbols but writing nothing. It also refuses the codes zlib's
// tables mark invalid: literal/length symbols 286 and 287 and distance symbols 30 and 31 of the
// fixed code, a distance in a block without distance codes, and a code an allowed incomplete set
// leaves out. It checks nothing that needs the output, such as distances that reach too far
// back: ISA-L refuses those as zlib does.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace pixnib {

class DeflateCheck {
 public:
  // `count_output`: keep the count intact() gives, which costs a little on every match.
  explicit DeflateCheck(bool count_output = false) : count_output_(count_output) {}

  // Walks on through `bytes`, the stream's bytes next after those given before. False when the
  // stream so far holds what zlib refuses; the walk stays refused. Bytes after the final block
  // are not looked at.
  bool Take(std::span<const uint8_t> bytes);
  bool refused() const { return stage_ == Stage::kRefused; }
  // How many bytes the stream inflates to before what zlib refuses; all of them (the largest
  // count) while nothing is refused. Only for a walk that counts its output.
  uint64_t intact() const { return refused() ? produced_ : UINT64_MAX; }

  // A code's decoding table: codes of up to kRootBits bits looked up at once, longer ones bit by
  // bit from the counts and the symbols in code order.
  template <int kRootBits>
  struct Code {
    static constexpr int kRootSize = 1 << kRootBits;
    std::array<uint32_t, kRootSize> root;
    std::array<uint16_t, 16> counts;
    std::array<uint16_t, 288> symbols;
  };

 private:
  enum class Stage {
    kBlockStart,
    kStoredLengths,
    kStoredData,
    kCodeCounts,
    kCodeLengthCode,
    kCodeLengths,
    kData,
    kDone,
    kRefused,
  };

  // Each step takes only bits that are there, and leaves the stage where it was when too few are:
  // the walk goes on when more bytes come.
  bool Step(const uint8_t*& next, const uint8_t* end);
  bool BlockStart();
  bool StoredLengths();
  void StoredData(const uint8_t*& next, const uint8_t* end);
  bool CodeCounts();
  bool CodeLengthCode();
  bool CodeLengths();
  template <bool kCount>
  bool Data(const uint8_t*& next, const uint8_t* end);
  // Bytes into the bit buffer, as many as fit whole.
  void Fill(const uint8_t*& next, const uint8_t* end);

  bool count_output_;
  Stage stage_ = Stage::kBlockStart;
  uint64_t bits_ = 0;  // read ahead, lowest first
  int bit_count_ = 0;
  bool final_block_ = false;
  uint32_t stored_left_ = 0;
  uint64_t produced_ = 0;  // bytes of output of the symbols walked past
  // The header of a block with codes of its own.
  int literal_count_ = 0;
  int distance_count_ = 0;
  int code_length_count_ = 0;
  int lengths_read_ = 0;
  std::array<uint8_t, 19> code_length_lengths_ = {};
  std::array<uint8_t, 286 + 30> lengths_ = {};
  Code<7> code_lengths_;
  Code<11> literals_;
  Code<9> distances_;
};

}  // namespace pixnib
