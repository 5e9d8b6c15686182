// The one inflate loop of the PNG decoder, over ISA-L's inflater, for the image data, the Adam7
// passes' resumed reads of it, and ICC profiles; and the zlib header check they share.
//
// ISA-L has no call to copy an inflater, but its state is one flat block: the only pointers in it
// are next_in and next_out, and the history that back-references reach into (up to 32 KiB of
// output) and any output or input it holds back are kept inside the block. A copy made with
// memcpy therefore resumes exactly where the original was, given the input from where the
// original's stopped. tests/imagelib/resumed_inflater_test.cc pins that at many cut points.
#pragma once

#include <isa-l/igzip_lib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

namespace pixnib::png {

static_assert(std::is_trivially_copyable_v<inflate_state>);

// Copies `from` into `to`, leaving `to` without input or output of its own.
void CopyInflater(const inflate_state& from, inflate_state& to);

// The zlib header as zlib checks it: deflate, a window of at most 32 KiB, the check bits, no
// preset dictionary.
bool ValidZlibHeader(uint8_t method, uint8_t flags);

// Where a compressed stream's bytes come from, in pieces (the data of one chunk after another).
class CompressedInput {
 public:
  virtual ~CompressedInput() = default;
  // The current piece's next bytes, where they lie: empty when the piece is used up. False when
  // the input ends inside the piece.
  virtual bool Available(std::span<const uint8_t>& bytes) = 0;
  // The first `used` bytes that Available gave were taken.
  virtual void Consume(std::span<const uint8_t> bytes, size_t used) = 0;
  // Moves on to the next piece once the current one is used up; false when there is none.
  virtual bool NextPiece() = 0;
};

class Inflater {
 public:
  // How damage that ISA-L reports is met. ISA-L decodes ahead of the bytes asked for, into its own
  // output buffer, and reports damage it meets there in the same call; what it decoded before the
  // damage stays in that buffer.
  enum class OnDamage {
    kFail,         // fail at once (image data: the bytes asked for may hold it)
    kKeepDecoded,  // hand out what was decoded before it, then fail (an ICC profile)
  };

  // What one call of ISA-L did.
  struct Step {
    int status = 0;  // ISA-L's: negative for damage
    size_t used = 0;
    size_t produced = 0;
    bool more_input = false;  // it was given input
  };

  explicit Inflater(OnDamage on_damage) noexcept : on_damage_(on_damage) {}

  // Has the inflater's memory; false when it cannot be had.
  bool Prepare();
  // Reads the zlib header from `input` and starts the stream after it. False when the header is
  // invalid or cannot be read, or the memory cannot be had.
  bool Start(CompressedInput& input);
  // Takes over `state` (see CopyInflater). False when the memory cannot be had.
  bool Resume(const inflate_state& state);

  // Fills `out` with the next `size` inflated bytes. False when the stream is damaged (see
  // OnDamage) or ends first, or its input does.
  bool Inflate(CompressedInput& input, uint8_t* out, size_t size);
  // One call of ISA-L with the input at hand, writing at most `size` bytes to `out`. False when
  // the input ends inside its piece.
  bool Take(CompressedInput& input, uint8_t* out, size_t size, Step& step);

  const inflate_state& state() const { return *state_; }
  bool finished() const { return state_->block_state == ISAL_BLOCK_FINISH; }

 private:
  bool TakeDecodedAhead(uint8_t* out, size_t size);

  OnDamage on_damage_;
  bool damaged_ = false;
  std::unique_ptr<inflate_state> state_;
};

}  // namespace pixnib::png
