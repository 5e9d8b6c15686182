#include "imagelib/codecs/jpeg/jpeg_dc_scans.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "imagelib/codecs/jpeg/jpeg_budget.h"
#include "imagelib/codecs/jpeg/jpeg_entropy.h"
#include "imagelib/codecs/jpeg/jpeg_reduced_idct.h"
#include "imagelib/codecs/jpeg/jpeg_scan_guard.h"
#include "imagelib/row_sink.h"

namespace pixnib {
namespace {

// libjpeg's own limits, so that this reader refuses no picture libjpeg takes.
constexpr int64_t kMaxDimension = 65500;
constexpr int kMaxBlocksInMcu = 10;
constexpr int kMaxScanComponents = 4;
constexpr int kMaxAl = 13;

// Marker codes (the byte after 0xFF).
constexpr int kSof0 = 0xC0;
constexpr int kSof1 = 0xC1;
constexpr int kSof2 = 0xC2;
constexpr int kDac = 0xCC;
constexpr int kDht = 0xC4;
constexpr int kSoi = 0xD8;
constexpr int kEoi = 0xD9;
constexpr int kSos = 0xDA;
constexpr int kDqt = 0xDB;
constexpr int kDnl = 0xDC;
constexpr int kDri = 0xDD;
constexpr int kApp0 = 0xE0;
constexpr int kApp14 = 0xEE;
constexpr int kApp15 = 0xEF;
constexpr int kCom = 0xFE;
constexpr int kTem = 0x01;
constexpr int kRst0 = 0xD0;
constexpr int kRst7 = 0xD7;

// kInputEnded: the input ended inside a scan stepped over unread.
enum class Step { kGoOn, kNotHandled, kFailed, kInputEnded };

struct Component {
  int id = 0;
  int h = 1;  // sampling factors
  int v = 1;
  int quant_table = 0;
  bool quant_latched = false;
  int16_t quant_dc = 0;  // the DC quantiser latched at the component's first scan
  std::array<int16_t, 64> quant{};  // the whole table latched then, in natural order
  bool scanned = false;  // in a sequential scan
  int dc_table = 0;      // of the current scan
  int ac_table = 0;
  int64_t width_in_blocks = 0;  // the blocks that hold picture
  int64_t height_in_blocks = 0;
  int64_t plane_width = 0;  // the blocks that interleaved scans code, padded to whole MCUs
  int64_t plane_height = 0;
  std::vector<int16_t> dc;  // one DC coefficient per block
  // The first block row that `dc` and `quarters` hold: a file whose rows go out as its only scan
  // is read holds one MCU row at a time; any other holds the whole plane.
  int64_t window_top = 0;
  // Sequential files, where scale is 2: the 2 x 2 samples of each block, row by row.
  std::vector<uint8_t> quarters;
  // Until then, in a file of several sequential scans, which may each send a block again: the
  // coefficients of each block that the 2 x 2 transform reads (kTwoByTwoRead of them).
  std::vector<int16_t> kept;
  std::array<int8_t, 64> coef_bits{};  // the point transform of each coefficient so far; -1: none
  int scale = 1;  // libjpeg's transform size at 1/8: 1, or 2 (reads AC coefficients)
  int h_expand = 1;  // libjpeg's replication of the scaled samples up to the output grid
  int v_expand = 1;
};

enum class ColourSpace { kGrey, kYCbCr, kRgb, kCmyk, kYcck };

// The natural indices of the coefficients the 2 x 2 transform reads.
constexpr std::array<uint8_t, 25> kTwoByTwoRead = [] {
  std::array<uint8_t, 25> read{};
  size_t count = 0;
  for (int k = 0; k < 64; ++k) {
    if (ReadByTwoByTwo(k)) read[count++] = static_cast<uint8_t>(k);
  }
  return read;
}();

class RowWriter;

class DcScanReader {
 public:
  DcScanReader(InputReader& input, RowSink& output) : bytes_(input), output_(output) {
    for (int index = 0; index < 2; ++index) {
      dc_tables_[static_cast<size_t>(index)] = StandardTable(true, index);
      ac_tables_[static_cast<size_t>(index)] = StandardTable(false, index);
    }
  }

  DcScansResult Run() {
    uint8_t first = 0;
    uint8_t second = 0;
    if (!bytes_.Next(first) || !bytes_.Next(second) || first != 0xFF || second != kSoi) {
      return DcScansResult::kNotHandled;
    }
    for (;;) {
      int marker = 0;
      if (!NextMarker(marker)) {
        // The end of the input, met while looking for a marker: the picture is complete when
        // every coefficient's last bit arrived.
        if (!Complete()) return DcScansResult::kFailed;
        break;
      }
      if (marker == kEoi) {
        if (scans_ == 0) return DcScansResult::kFailed;
        break;
      }
      const Step step = ReadMarker(marker);
      // Once scan data were read, the file is not handed back: libjpeg would have to read them
      // again.
      if (step == Step::kNotHandled) {
        return data_seen_ ? DcScansResult::kFailed : DcScansResult::kNotHandled;
      }
      if (step == Step::kFailed) return DcScansResult::kFailed;
      if (rows_complete_) break;
      if (step == Step::kInputEnded) {
        // The end of a skipped scan cannot be told from the file cut inside it: damage within
        // the AC scans is not seen (see the header), so whether the progression was complete
        // decides.
        if (!Complete()) return DcScansResult::kFailed;
        break;
      }
    }
    if (streamed_) return DcScansResult::kDecoded;
    TransformKept();
    return Output() ? DcScansResult::kDecoded : DcScansResult::kFailed;
  }

 private:
  // libjpeg's next_marker: bytes before a marker are skipped, as are 0xFF fill bytes.
  bool NextMarker(int& marker) {
    if (unread_marker_ != 0) {
      marker = unread_marker_;
      unread_marker_ = 0;
      return true;
    }
    for (;;) {
      if (!bytes_.SkipPastFf()) return false;
      uint8_t byte = 0xFF;
      while (byte == 0xFF) {
        if (!bytes_.Next(byte)) return false;
      }
      if (byte != 0) {
        marker = byte;
        return true;
      }
    }
  }

  bool Read2(int& value) {
    uint8_t high = 0;
    uint8_t low = 0;
    if (!bytes_.Next(high) || !bytes_.Next(low)) return false;
    value = (high << 8) | low;
    return true;
  }
  bool Read1(int& value) {
    uint8_t byte = 0;
    if (!bytes_.Next(byte)) return false;
    value = byte;
    return true;
  }

  Step ReadMarker(int marker) {
    switch (marker) {
      case kSof0:
      case kSof1:
      case kSof2: return ReadFrame(marker);
      case kDac: return ReadArithmeticConditioning();
      case kDht: return ReadHuffmanTables();
      case kDqt: return ReadQuantTables();
      case kDri: return ReadRestartInterval();
      case kSos: return ReadScan();
      case kCom:
      case kDnl: return SkipSegment(nullptr, 0);
      case kTem: return Step::kGoOn;
      default:
        if (marker >= kRst0 && marker <= kRst7) return Step::kGoOn;  // stray: libjpeg ignores it
        if (marker >= kApp0 && marker <= kApp15) return ReadApp(marker);
        // Other frame types (baseline, arithmetic...), a second SOI, DAC and unknown markers:
        // libjpeg decides.
        return Step::kNotHandled;
    }
  }

  // Skips a segment, keeping its first `keep` bytes (after the length) in `kept`. As in libjpeg,
  // a length below 2 skips nothing more.
  Step SkipSegment(uint8_t* kept, int keep, int* kept_count = nullptr) {
    int length = 0;
    if (!Read2(length)) return Step::kFailed;
    length = std::max(length - 2, 0);
    const int count = std::min(length, keep);
    for (int i = 0; i < count; ++i) {
      if (!bytes_.Next(kept[i])) return Step::kFailed;
    }
    if (kept_count != nullptr) *kept_count = count;
    return bytes_.Skip(static_cast<size_t>(length - count)) ? Step::kGoOn : Step::kFailed;
  }

  // JFIF and Adobe markers choose the colour space as libjpeg reads them.
  Step ReadApp(int marker) {
    uint8_t data[14] = {};
    int count = 0;
    const Step step = SkipSegment(data, 14, &count);
    if (step != Step::kGoOn) return step;
    if (marker == kApp0 && count >= 14 && std::memcmp(data, "JFIF", 5) == 0) saw_jfif_ = true;
    if (marker == kApp14 && count >= 12 && std::memcmp(data, "Adobe", 5) == 0) {
      saw_adobe_ = true;
      adobe_transform_ = data[11];
    }
    return Step::kGoOn;
  }

  // Arithmetic conditioning is unused in a Huffman-coded file; libjpeg checks it all the same.
  Step ReadArithmeticConditioning() {
    int length = 0;
    if (!Read2(length)) return Step::kFailed;
    length -= 2;
    while (length > 0) {
      int index = 0;
      int value = 0;
      if (!Read1(index) || !Read1(value)) return Step::kFailed;
      length -= 2;
      // libjpeg numbers 16 tables of each kind: DC tables 0 to 15, then AC tables.
      if (index >= 32 || (index < 16 && (value & 15) > (value >> 4))) return Step::kFailed;
    }
    return length == 0 ? Step::kGoOn : Step::kFailed;
  }

  Step ReadFrame(int marker) {
    if (!components_.empty()) return Step::kNotHandled;  // a second frame: libjpeg refuses it
    int length = 0;
    int precision = 0;
    int height = 0;
    int width = 0;
    int count = 0;
    if (!Read2(length) || !Read1(precision) || !Read2(height) || !Read2(width) || !Read1(count)) {
      return Step::kFailed;
    }
    if (precision != 8 || (count != 1 && count != 3 && count != 4)) return Step::kNotHandled;
    if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension ||
        int64_t{width} * height > kMaxPicturePixels || length != 8 + count * 3) {
      return Step::kFailed;
    }
    sequential_ = marker != kSof2;
    width_ = width;
    height_ = height;
    components_.resize(static_cast<size_t>(count));
    std::array<JpegSampling, 4> sampling{};
    for (size_t i = 0; i < components_.size(); ++i) {
      Component& component = components_[i];
      int id = 0;
      int factors = 0;
      if (!Read1(id) || !Read1(factors) || !Read1(component.quant_table)) return Step::kFailed;
      for (size_t j = 0; j < i; ++j) {
        if (components_[j].id == id) return Step::kNotHandled;  // libjpeg renames repeated ids
      }
      component.id = id;
      component.h = factors >> 4;
      component.v = factors & 15;
      if (component.h < 1 || component.h > 4 || component.v < 1 || component.v > 4) {
        return Step::kFailed;
      }
      component.coef_bits.fill(-1);
      sampling[i] = {component.h, component.v};
    }
    budget_ = JpegWorkBudget(
        width_, height_,
        std::span<const JpegSampling>(sampling.data(), static_cast<size_t>(count)));
    return Plan();
  }

  // The block grid of each component, and how libjpeg scales it at 1/8. Components it scales
  // with a transform larger than 2 x 2, or by a factor that is not whole (which it refuses), are
  // libjpeg's.
  Step Plan() {
    for (const Component& c : components_) {
      max_h_ = std::max(max_h_, c.h);
      max_v_ = std::max(max_v_, c.v);
    }
    mcus_across_ = (width_ + 8 * max_h_ - 1) / (8 * max_h_);
    mcus_down_ = (height_ + 8 * max_v_ - 1) / (8 * max_v_);
    for (Component& c : components_) {
      c.width_in_blocks = (width_ * c.h + 8 * max_h_ - 1) / (8 * max_h_);
      c.height_in_blocks = (height_ * c.v + 8 * max_v_ - 1) / (8 * max_v_);
      c.plane_width = mcus_across_ * c.h;
      c.plane_height = mcus_down_ * c.v;
      // libjpeg scales a subsampled component up through a larger transform where the factors
      // allow, then replicates samples.
      int scale = 1;
      while (scale < 8 && max_h_ % (c.h * scale * 2) == 0 && max_v_ % (c.v * scale * 2) == 0) {
        scale *= 2;
      }
      c.scale = scale;
      if (scale > 2 || max_h_ % (c.h * scale) != 0 || max_v_ % (c.v * scale) != 0) {
        return Step::kNotHandled;
      }
      c.h_expand = max_h_ / (c.h * scale);
      c.v_expand = max_v_ / (c.v * scale);
      // A progressive file's 2 x 2 samples are estimated from DC values (see Output); replicated
      // further, as for 4:1:0 chroma, the estimate's error shows at small sizes.
      if (!sequential_ && scale == 2 && (c.h_expand > 1 || c.v_expand > 1)) {
        return Step::kNotHandled;
      }
    }
    return Step::kGoOn;
  }

  Step ReadHuffmanTables() {
    int length = 0;
    if (!Read2(length)) return Step::kFailed;
    length -= 2;
    while (length > 16) {
      int index = 0;
      if (!Read1(index)) return Step::kFailed;
      HuffmanTable table;
      int total = 0;
      for (int i = 1; i <= 16; ++i) {
        int count = 0;
        if (!Read1(count)) return Step::kFailed;
        table.counts[i] = static_cast<uint8_t>(count);
        total += count;
      }
      length -= 17;
      if (total > 256 || total > length) return Step::kFailed;
      for (int i = 0; i < total; ++i) {
        if (!bytes_.Next(table.values[i])) return Step::kFailed;
      }
      length -= total;
      const bool ac = (index & 0x10) != 0;
      index &= ~0x10;
      if (index < 0 || index > 3) return Step::kFailed;
      table.defined = true;
      (ac ? ac_tables_ : dc_tables_)[index] = table;
    }
    return length == 0 ? Step::kGoOn : Step::kFailed;
  }

  // Tables are kept in natural order. A table cut short by the segment's end is filled with ones,
  // as libjpeg fills it.
  Step ReadQuantTables() {
    int length = 0;
    if (!Read2(length)) return Step::kFailed;
    length -= 2;
    while (length > 0) {
      length--;
      int header = 0;
      if (!Read1(header)) return Step::kFailed;
      const int index = header & 15;
      const int precision = header >> 4;
      if (index > 3) return Step::kFailed;
      const int entry_size = precision != 0 ? 2 : 1;
      const int count = std::min(64, length / entry_size);
      std::array<uint16_t, 64>& table = quant_[static_cast<size_t>(index)];
      table.fill(1);
      for (int i = 0; i < count; ++i) {
        int value = 0;
        if (!(entry_size == 2 ? Read2(value) : Read1(value))) return Step::kFailed;
        table[kNaturalOrder[static_cast<size_t>(i)]] = static_cast<uint16_t>(value);
      }
      quant_short_[static_cast<size_t>(index)] = count < 64;
      quant_defined_[static_cast<size_t>(index)] = true;
      length -= count * entry_size;
    }
    return length == 0 ? Step::kGoOn : Step::kFailed;
  }

  Step ReadRestartInterval() {
    int length = 0;
    if (!Read2(length)) return Step::kFailed;
    if (length != 4) return Step::kFailed;
    return Read2(restart_interval_) ? Step::kGoOn : Step::kFailed;
  }

  // The colour space libjpeg assumes, decided from the markers before the first scan.
  void ChooseColourSpace() {
    if (components_.size() == 1) {
      colour_ = ColourSpace::kGrey;
    } else if (components_.size() == 3) {
      if (saw_jfif_) {
        colour_ = ColourSpace::kYCbCr;
      } else if (saw_adobe_) {
        colour_ = adobe_transform_ == 0 ? ColourSpace::kRgb : ColourSpace::kYCbCr;
      } else if (components_[0].id == 'R' && components_[1].id == 'G' &&
                 components_[2].id == 'B') {
        colour_ = ColourSpace::kRgb;
      } else {
        colour_ = ColourSpace::kYCbCr;
      }
    } else {
      colour_ = saw_adobe_ && adobe_transform_ == 0 ? ColourSpace::kCmyk
                : saw_adobe_                        ? ColourSpace::kYcck
                                                    : ColourSpace::kCmyk;
    }
  }

  Step ReadScan() {
    if (components_.empty()) return Step::kFailed;  // a scan before the frame
    int length = 0;
    int count = 0;
    if (!Read2(length) || !Read1(count)) return Step::kFailed;
    if (count < 1 || count > kMaxScanComponents || length != count * 2 + 6) return Step::kFailed;
    std::array<Component*, kMaxScanComponents> in_scan{};
    for (int i = 0; i < count; ++i) {
      int id = 0;
      int tables = 0;
      if (!Read1(id) || !Read1(tables)) return Step::kFailed;
      Component* found = nullptr;
      for (Component& c : components_) {
        if (c.id == id) found = &c;
      }
      if (found == nullptr) return Step::kFailed;
      for (int j = 0; j < i; ++j) {
        if (in_scan[j] == found) return Step::kNotHandled;  // libjpeg remaps repeated ids
      }
      found->dc_table = tables >> 4;
      found->ac_table = tables & 15;
      in_scan[i] = found;
    }
    int ss = 0;
    int se = 0;
    int approximation = 0;
    if (!Read1(ss) || !Read1(se) || !Read1(approximation)) return Step::kFailed;
    const int ah = approximation >> 4;
    const int al = approximation & 15;
    if (scans_ == 0) ChooseColourSpace();
    if (++scans_ > kMaxJpegScans) return Step::kFailed;
    const std::span<Component*> scan_components(in_scan.data(), static_cast<size_t>(count));
    std::array<int, kMaxScanComponents> indices{};
    for (int i = 0; i < count; ++i) {
      indices[static_cast<size_t>(i)] = static_cast<int>(in_scan[i] - components_.data());
    }
    if (!budget_.SpendScan(std::span<const int>(indices.data(), static_cast<size_t>(count)))) {
      return Step::kFailed;
    }

    // A sequential scan is decoded whole whatever its Ss, Se, Ah and Al say, as libjpeg does
    // (with a warning).
    if (!sequential_ && !ProgressionAllowed(scan_components, ss, se, ah, al)) {
      return Step::kFailed;
    }
    if (count > 1) {
      int blocks = 0;
      for (const Component* c : scan_components) blocks += c->h * c->v;
      if (blocks > kMaxBlocksInMcu) return Step::kFailed;
    }
    for (Component* c : scan_components) {
      if (c->quant_latched) continue;
      if (c->quant_table > 3 || !quant_defined_[c->quant_table]) return Step::kFailed;
      const std::array<uint16_t, 64>& table = quant_[static_cast<size_t>(c->quant_table)];
      // A short table's last entries depend on the order libjpeg gives them: its own.
      if (sequential_ && c->scale == 2 && quant_short_[static_cast<size_t>(c->quant_table)]) {
        return Step::kNotHandled;
      }
      for (size_t k = 0; k < 64; ++k) c->quant[k] = static_cast<int16_t>(table[k]);
      c->quant_dc = c->quant[0];
      c->quant_latched = true;
    }
    if (sequential_) {
      // When the first scan holds every component, libjpeg reads nothing after it.
      rows_complete_ = scans_ == 1 && scan_components.size() == components_.size();
      return ReadSequentialScan(scan_components);
    }
    data_seen_ = true;
    bytes_.ReleaseInput();
    if (ss != 0) {
      DecodingTable unused;
      const Component* c = scan_components[0];
      if (c->ac_table > 3 || !ac_tables_[c->ac_table].defined ||
          !BuildTable(ac_tables_[c->ac_table], false, unused)) {
        return Step::kFailed;
      }
      return SkipScanData();
    }
    return DecodeDcScan(scan_components, ah, al);
  }

  // libjpeg's checks of a progressive scan, and its warnings about coefficients sent out of
  // order (refused here), plus a repeated first scan of a coefficient, which libjpeg lets by.
  bool ProgressionAllowed(std::span<Component*> scan_components, int ss, int se, int ah, int al) {
    if (ss == 0) {
      if (se != 0) return false;
    } else if (se < ss || se > 63 || scan_components.size() != 1) {
      return false;
    }
    if ((ah != 0 && al != ah - 1) || al > kMaxAl) return false;
    for (Component* c : scan_components) {
      if (ss != 0 && c->coef_bits[0] < 0) return false;
      for (int k = ss; k <= se; ++k) {
        const int sent = c->coef_bits[k];
        if (ah == 0 ? sent >= 0 : sent != ah) return false;
        c->coef_bits[k] = static_cast<int8_t>(al);
      }
    }
    return true;
  }

  // The whole AC scan goes by unread: its data end at the first marker that is not a restart.
  // The end of the input inside it leaves open whether the scan was whole.
  Step SkipScanData() {
    for (;;) {
      if (!bytes_.SkipPastFf()) return Step::kInputEnded;
      uint8_t byte = 0xFF;
      while (byte == 0xFF) {
        if (!bytes_.Next(byte)) return Step::kInputEnded;
      }
      if (byte != 0 && (byte < kRst0 || byte > kRst7)) {
        unread_marker_ = byte;
        return Step::kGoOn;
      }
    }
  }

  void Allocate(Component& c) {
    if (c.dc.empty()) c.dc.assign(static_cast<size_t>(c.plane_width * c.plane_height), 0);
  }

  Step DecodeDcScan(std::span<Component*> scan_components, int ah, int al) {
    std::array<DecodingTable, kMaxScanComponents> tables;
    for (size_t i = 0; i < scan_components.size(); ++i) {
      Component& c = *scan_components[i];
      Allocate(c);
      if (ah == 0 && (c.dc_table > 3 || !dc_tables_[c.dc_table].defined ||
                      !BuildTable(dc_tables_[c.dc_table], true, tables[i]))) {
        return Step::kFailed;
      }
    }
    BitReader bits(bytes_, unread_marker_);
    std::array<int32_t, kMaxScanComponents> last_dc{};
    // The first DC scan adds a coded difference to the prediction, a refinement adds one more
    // bit.
    return WalkScan(scan_components, bits, last_dc, [&](size_t i, int64_t x, int64_t y) {
      Component& c = *scan_components[i];
      int16_t& coefficient = c.dc[static_cast<size_t>(y * c.plane_width + x)];
      if (ah != 0) {
        int bit = 0;
        if (!bits.Bits(1, bit)) return false;
        if (bit != 0) coefficient = static_cast<int16_t>(coefficient | (1 << al));
        return true;
      }
      if (!DecodeDc(bits, tables[i], last_dc[i])) return false;
      coefficient = static_cast<int16_t>(static_cast<uint32_t>(last_dc[i]) << al);
      return true;
    }, [](int64_t) {});
  }

  struct SequentialTables {
    std::array<DecodingTable, kMaxScanComponents> dc;
    std::array<DecodingTable, kMaxScanComponents> ac;
    std::array<AcSkipTable, kMaxScanComponents> skip;
  };

  // A sequential scan: each block's DC value, and its AC coefficients stepped over, or for a
  // component libjpeg scales with its 2 x 2 transform, decoded and transformed at once.
  Step ReadSequentialScan(std::span<Component*> scan_components) {
    auto tables = std::make_unique<SequentialTables>();
    // The only scan, holding every component: its rows go out as it is read.
    const bool stream = rows_complete_;
    const bool interleaved = scan_components.size() > 1;
    for (size_t i = 0; i < scan_components.size(); ++i) {
      Component& c = *scan_components[i];
      if (c.dc_table > 3 || c.ac_table > 3 || !dc_tables_[c.dc_table].defined ||
          !ac_tables_[c.ac_table].defined) {
        return Step::kFailed;
      }
      if (!BuildTable(dc_tables_[c.dc_table], true, tables->dc[i]) ||
          !BuildTable(ac_tables_[c.ac_table], false, tables->ac[i])) {
        return Step::kFailed;
      }
      const int64_t held_rows = !stream ? c.plane_height : interleaved ? c.v : 1;
      if (c.scale == 1) {
        BuildAcSkipTable(ac_tables_[c.ac_table], tables->skip[i]);
        if (c.dc.empty()) c.dc.assign(static_cast<size_t>(c.plane_width * held_rows), 0);
      } else if (stream) {
        c.quarters.assign(static_cast<size_t>(c.plane_width * held_rows) * 4, 0);
      } else if (c.kept.empty()) {
        c.kept.assign(static_cast<size_t>(c.plane_width * c.plane_height) * kTwoByTwoRead.size(),
                      0);
      }
      c.scanned = true;
    }
    data_seen_ = true;
    bytes_.ReleaseInput();
    if (stream && !StartStreaming()) return Step::kFailed;
    BitReader bits(bytes_, unread_marker_);
    std::array<int32_t, kMaxScanComponents> last_dc{};
    auto block = [&](size_t i, int64_t x, int64_t y) __attribute__((always_inline)) {
      Component& c = *scan_components[i];
      const size_t at = static_cast<size_t>((y - c.window_top) * c.plane_width + x);
      if (c.scale == 1) {
        int32_t difference = 0;
        if (!bits.DcThenSkipAc(tables->dc[i], tables->skip[i], tables->ac[i], difference) ||
            !AddDifference(difference, last_dc[i])) {
          return false;
        }
        c.dc[at] = static_cast<int16_t>(last_dc[i]);
        return true;
      }
      return TwoByTwoBlock(bits, tables->dc[i], tables->ac[i], last_dc[i], c, at);
    };
    if (!stream) return WalkScan(scan_components, bits, last_dc, block, [](int64_t) {});
    return WalkScan(scan_components, bits, last_dc, block,
                    [&](int64_t row) { PutStreamedRows(row, interleaved); });
  }

  // A block of a component libjpeg scales with its 2 x 2 transform: its samples, or in a file of
  // several scans its coefficients, which a later scan may send again in part, as libjpeg keeps
  // the coefficients a scan does not send. Kept out of line: the caller's loop over the far more
  // common 1 x 1 blocks runs faster without its frame.
  [[gnu::noinline]] static bool TwoByTwoBlock(BitReader& bits, const DecodingTable& dc_table,
                                              const DecodingTable& ac_table, int32_t& last_dc,
                                              Component& c, size_t at) {
    std::array<int16_t, 64> coefficients{};
    int16_t* kept = c.kept.empty() ? nullptr : &c.kept[at * kTwoByTwoRead.size()];
    if (kept != nullptr) {
      for (size_t i = 0; i < kTwoByTwoRead.size(); ++i) coefficients[kTwoByTwoRead[i]] = kept[i];
    }
    int32_t difference = 0;
    uint64_t written = 0;
    if (!bits.DcThenDecodeAc(dc_table, ac_table, difference, coefficients.data(), written) ||
        !AddDifference(difference, last_dc)) {
      return false;
    }
    coefficients[0] = static_cast<int16_t>(last_dc);
    if (kept != nullptr) {
      for (size_t i = 0; i < kTwoByTwoRead.size(); ++i) kept[i] = coefficients[kTwoByTwoRead[i]];
      return true;
    }
    uint8_t* samples = &c.quarters[at * 4];
    if ((written & kTwoByTwoReadMask) == 0) {
      std::memset(samples, IdctTwoByTwoFlat(coefficients[0], c.quant[0]), 4);
    } else {
      IdctTwoByTwo(coefficients.data(), c.quant.data(), samples);
    }
    return true;
  }

  // The samples of the blocks whose coefficients were kept.
  void TransformKept() {
    for (Component& c : components_) {
      if (c.kept.empty()) continue;
      const size_t blocks = c.kept.size() / kTwoByTwoRead.size();
      c.quarters.assign(blocks * 4, 0);
      std::array<int16_t, 64> coefficients{};
      for (size_t block = 0; block < blocks; ++block) {
        const int16_t* kept = &c.kept[block * kTwoByTwoRead.size()];
        for (size_t i = 0; i < kTwoByTwoRead.size(); ++i) coefficients[kTwoByTwoRead[i]] = kept[i];
        IdctTwoByTwo(coefficients.data(), c.quant.data(), &c.quarters[block * 4]);
      }
      c.kept = {};
    }
  }

  // A block's DC value: the prediction plus the coded difference.
  static bool DecodeDc(BitReader& bits, const DecodingTable& table, int32_t& last_dc) {
    int size = 0;
    if (!bits.Decode(table, size)) return false;
    int32_t difference = 0;
    if (size != 0 && !bits.Value(size, difference)) return false;
    return AddDifference(difference, last_dc);
  }
  static bool AddDifference(int32_t difference, int32_t& last_dc) {
    const int64_t value = int64_t{last_dc} + difference;
    if (value > INT32_MAX || value < INT32_MIN) return false;  // libjpeg refuses it too
    last_dc = static_cast<int32_t>(value);
    return true;
  }

  // Goes through a scan's blocks in their coded order, reading the restart marker before each
  // MCU but the first of an interval, which resets the predictions. `block(i, x, y)` decodes one
  // block of the scan's i-th component; `row_done(row)` follows each row of MCUs (in a scan of
  // one component, each row of blocks).
  template <typename DecodeBlock, typename RowDone>
  Step WalkScan(std::span<Component*> scan_components, BitReader& bits,
                std::array<int32_t, kMaxScanComponents>& last_dc, DecodeBlock&& block,
                RowDone&& row_done) {
    int next_restart = 0;
    int64_t until_restart = restart_interval_;
    auto restart = [&]() {
      if (restart_interval_ == 0) return true;
      if (until_restart == 0) {
        bits.Restart();
        int marker = 0;
        if (!NextMarker(marker) || marker != kRst0 + next_restart) return false;
        next_restart = (next_restart + 1) & 7;
        last_dc.fill(0);
        until_restart = restart_interval_;
      }
      --until_restart;
      return true;
    };

    if (scan_components.size() == 1) {
      const Component& c = *scan_components[0];
      for (int64_t y = 0; y < c.height_in_blocks; ++y) {
        for (int64_t x = 0; x < c.width_in_blocks; ++x) {
          if (!restart() || !block(0, x, y)) return Step::kFailed;
        }
        row_done(y);
      }
      return Step::kGoOn;
    }
    for (int64_t my = 0; my < mcus_down_; ++my) {
      for (int64_t mx = 0; mx < mcus_across_; ++mx) {
        if (!restart()) return Step::kFailed;
        for (size_t i = 0; i < scan_components.size(); ++i) {
          const Component& c = *scan_components[i];
          for (int by = 0; by < c.v; ++by) {
            for (int bx = 0; bx < c.h; ++bx) {
              if (!block(i, mx * c.h + bx, my * c.v + by)) return Step::kFailed;
            }
          }
        }
      }
      row_done(my);
    }
    return Step::kGoOn;
  }

  // Without an EOI marker the data are whole only when every coefficient got its last bit.
  // In a sequential file, when every component was in a scan.
  bool Complete() const {
    if (scans_ == 0) return false;
    for (const Component& c : components_) {
      if (sequential_ ? !c.scanned : std::any_of(c.coef_bits.begin(), c.coef_bits.end(),
                                                  [](int8_t bits) { return bits != 0; })) {
        return false;
      }
    }
    return true;
  }

  bool Output();
  bool StartStreaming();
  void PutStreamedRows(int64_t mcu_row, bool interleaved);

  ByteCursor bytes_;
  RowSink& output_;
  int unread_marker_ = 0;
  std::array<HuffmanTable, 4> dc_tables_;
  std::array<HuffmanTable, 4> ac_tables_;
  std::array<std::array<uint16_t, 64>, 4> quant_{};
  std::array<bool, 4> quant_defined_{};
  std::array<bool, 4> quant_short_{};
  int restart_interval_ = 0;
  bool saw_jfif_ = false;
  bool saw_adobe_ = false;
  int adobe_transform_ = 0;
  ColourSpace colour_ = ColourSpace::kYCbCr;
  int64_t width_ = 0;
  int64_t height_ = 0;
  int max_h_ = 1;
  int max_v_ = 1;
  int64_t mcus_across_ = 0;
  int64_t mcus_down_ = 0;
  std::vector<Component> components_;
  int scans_ = 0;
  JpegWorkBudget budget_;
  bool sequential_ = false;  // a baseline or extended sequential frame, not a progressive one
  bool data_seen_ = false;   // entropy-coded data were read
  bool rows_complete_ = false;  // nothing after the current scan changes the rows
  bool streamed_ = false;  // the rows went out as the scan was read
  std::unique_ptr<RowWriter> writer_;  // while they do
};

// One row of a component's samples on the output grid (before colour conversion).
class ComponentRows {
 public:
  // `decoded`: a sequential file's, whose 2 x 2 samples were decoded rather than estimated.
  ComponentRows(const Component& c, int64_t rows_width, bool decoded)
      : c_(c), rows_width_(rows_width), estimated_(c.scale != 1 && !decoded) {}

  void Allocate() {
    row_.resize(static_cast<size_t>(rows_width_));
    const size_t blocks = static_cast<size_t>(c_.width_in_blocks);
    scaled_.resize(c_.scale == 1 ? blocks : 2 * blocks);
    if (estimated_) {
      // Each block's sample is read for ten quarter rows: computed once.
      block_samples_.resize(blocks * static_cast<size_t>(c_.height_in_blocks));
      for (int64_t y = 0; y < c_.height_in_blocks; ++y) {
        BlockRow(y, block_samples_.data() + static_cast<size_t>(y) * blocks);
      }
      column_.resize(blocks + 4);
    }
  }

  const uint8_t* Row(int64_t y) {
    const int64_t scaled_y = y / c_.v_expand;
    if (scaled_y != current_) {
      current_ = scaled_y;
      if (c_.scale == 1) {
        BlockRow(std::min(scaled_y, c_.height_in_blocks - 1), scaled_.data());
      } else if (estimated_) {
        QuarterRow(scaled_y);
      } else {
        DecodedQuarterRow(std::min(scaled_y, 2 * c_.height_in_blocks - 1));
      }
      if (c_.h_expand > 1) {
        for (int64_t x = 0; x < rows_width_; ++x) {
          row_[static_cast<size_t>(x)] = scaled_[static_cast<size_t>(x / c_.h_expand)];
        }
      }
    }
    return c_.h_expand > 1 ? row_.data() : scaled_.data();
  }

 private:
  void BlockRow(int64_t block_y, uint8_t* out) const {
    if (c_.dc.empty()) {  // never in a scan: libjpeg's coefficients and quantiser stay zero
      std::fill(out, out + c_.width_in_blocks, uint8_t{128});
      return;
    }
    const int16_t* dc = c_.dc.data() + (block_y - c_.window_top) * c_.plane_width;
    const int16_t quant = c_.quant_latched ? c_.quant_dc : int16_t{0};
    for (int64_t x = 0; x < c_.width_in_blocks; ++x) out[x] = IdctOneByOne(dc[x], quant);
  }

  // The 2 x 2 transform's samples, upper or lower row of each block.
  void DecodedQuarterRow(int64_t scaled_y) {
    const size_t count = static_cast<size_t>(c_.width_in_blocks);
    if (c_.quarters.empty()) {  // never in a scan
      std::fill(scaled_.begin(), scaled_.begin() + static_cast<long>(2 * count), uint8_t{128});
      return;
    }
    const uint8_t* samples =
        c_.quarters.data() + static_cast<size_t>((scaled_y / 2 - c_.window_top) * c_.plane_width) * 4 +
        static_cast<size_t>(scaled_y % 2) * 2;
    for (size_t x = 0; x < count; ++x) {
      scaled_[2 * x] = samples[4 * x];
      scaled_[2 * x + 1] = samples[4 * x + 1];
    }
  }

  // Two samples across and down each block, where libjpeg's 2 x 2 transform puts the means of
  // the block's quarters. Each is estimated from the DC samples of the block and of two
  // neighbours each way by fitting, along each axis, the quartic whose means over those five
  // blocks are their samples: the half of block b next to a, with c beyond b and a2, c2 further
  // out, has the mean b + (22 (a - c) - 3 (a2 - c2)) / 128.
  void QuarterRow(int64_t scaled_y) {
    static constexpr int kTaps[5] = {-3, 22, 128, -22, 3};  // from the near side outwards
    const int64_t last_y = c_.height_in_blocks - 1;
    const int64_t block_y = std::min(scaled_y / 2, last_y);
    const int64_t toward = scaled_y % 2 == 0 ? -1 : 1;  // the neighbour nearer the half
    const size_t count = static_cast<size_t>(c_.width_in_blocks);
    // 128 times the half-block means down, with two copies of the edge columns on each side.
    int* column = column_.data() + 2;
    std::fill(column_.begin(), column_.end(), 0);
    for (int d = -2; d <= 2; ++d) {
      const size_t y = static_cast<size_t>(std::clamp(block_y + d * toward, int64_t{0}, last_y));
      const uint8_t* samples = block_samples_.data() + y * count;
      const int tap = kTaps[2 - d];
      for (size_t x = 0; x < count; ++x) column[x] += tap * samples[x];
    }
    column[-1] = column[-2] = column[0];
    column[count] = column[count + 1] = column[count - 1];
    for (size_t x = 0; x < count; ++x) {
      const int* c = column + x;
      const int middle = 128 * c[0];
      const int left = middle + 22 * (c[-1] - c[1]) - 3 * (c[-2] - c[2]);
      const int right = middle + 22 * (c[1] - c[-1]) - 3 * (c[2] - c[-2]);
      scaled_[2 * x] = ClampSample((left + (1 << 13)) >> 14);
      scaled_[2 * x + 1] = ClampSample((right + (1 << 13)) >> 14);
    }
  }

  static uint8_t ClampSample(int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

  const Component& c_;
  int64_t rows_width_;
  bool estimated_;
  int64_t current_ = -1;
  std::vector<uint8_t> row_;
  std::vector<uint8_t> scaled_;
  std::vector<uint8_t> block_samples_;  // for QuarterRow: each block's 1 x 1 sample
  std::vector<int> column_;
};

// libjpeg's YCbCr tables (jdcolor.c): 16-bit fixed point, rounded once per table entry.
struct YccTables {
  YccTables() {
    constexpr int kBits = 16;
    constexpr int64_t kHalf = int64_t{1} << (kBits - 1);
    auto fix = [](double x) { return static_cast<int64_t>(x * (1 << kBits) + 0.5); };
    for (int i = 0; i < 256; ++i) {
      const int64_t x = i - 128;
      cr_r[i] = static_cast<int>((fix(1.40200) * x + kHalf) >> kBits);
      cb_b[i] = static_cast<int>((fix(1.77200) * x + kHalf) >> kBits);
      cr_g[i] = -fix(0.71414) * x;
      cb_g[i] = -fix(0.34414) * x + kHalf;
    }
  }
  void ToRgb(int y, int cb, int cr, uint8_t* out) const {
    out[0] = Limit(y + cr_r[cr]);
    out[1] = Limit(y + static_cast<int>((cb_g[cb] + cr_g[cr]) >> 16));
    out[2] = Limit(y + cb_b[cb]);
  }
  static uint8_t Limit(int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

  std::array<int, 256> cr_r;
  std::array<int, 256> cb_b;
  std::array<int64_t, 256> cr_g;
  std::array<int64_t, 256> cb_g;
};

// The picture's rows as libjpeg's 1/8 decode gives them: each component's samples brought to the
// output grid, then converted to RGB (or kept as CMYK).
class RowWriter {
 public:
  RowWriter(const std::vector<Component>& components, ColourSpace colour, int64_t width,
            int64_t height, bool decoded)
      : components_(components), colour_(colour) {
    layout_.width = width;
    layout_.height = height;
    layout_.rows_width = (width + 7) / 8;
    layout_.rows_height = (height + 7) / 8;
    layout_.shrink = 8;
    const bool cmyk = colour == ColourSpace::kCmyk || colour == ColourSpace::kYcck;
    layout_.channels = cmyk ? 4 : 3;
    rows_.reserve(components.size());
    for (const Component& c : components) rows_.emplace_back(c, layout_.rows_width, decoded);
  }

  int64_t rows_height() const { return layout_.rows_height; }

  // Once the samples of the rows to come can be read (the whole picture's unless they stream).
  bool Start(RowSink& output) {
    for (ComponentRows& rows : rows_) rows.Allocate();
    pixels_.resize(static_cast<size_t>(layout_.rows_width * layout_.channels));
    return output.Start(layout_);
  }

  // Rows [from, to), whose samples are held.
  void Put(RowSink& output, int64_t from, int64_t to) {
    for (int64_t y = from; y < to; ++y) {
      const uint8_t* c0 = rows_[0].Row(y);
      const uint8_t* c1 = components_.size() > 1 ? rows_[1].Row(y) : nullptr;
      const uint8_t* c2 = components_.size() > 2 ? rows_[2].Row(y) : nullptr;
      const uint8_t* c3 = components_.size() > 3 ? rows_[3].Row(y) : nullptr;
      Convert(c0, c1, c2, c3, pixels_.data());
      output.PutRow(pixels_.data());
    }
  }

 private:
  void Convert(const uint8_t* c0, const uint8_t* c1, const uint8_t* c2, const uint8_t* c3,
               uint8_t* out) const {
    const size_t width = static_cast<size_t>(layout_.rows_width);
    switch (colour_) {
      case ColourSpace::kGrey:
        for (size_t x = 0; x < width; ++x, out += 3) out[0] = out[1] = out[2] = c0[x];
        break;
      case ColourSpace::kYCbCr:
        for (size_t x = 0; x < width; ++x, out += 3) ycc_.ToRgb(c0[x], c1[x], c2[x], out);
        break;
      case ColourSpace::kRgb:
        for (size_t x = 0; x < width; ++x, out += 3) {
          out[0] = c0[x];
          out[1] = c1[x];
          out[2] = c2[x];
        }
        break;
      case ColourSpace::kCmyk:
        for (size_t x = 0; x < width; ++x, out += 4) {
          out[0] = c0[x];
          out[1] = c1[x];
          out[2] = c2[x];
          out[3] = c3[x];
        }
        break;
      case ColourSpace::kYcck:
        for (size_t x = 0; x < width; ++x, out += 4) {
          uint8_t rgb[3];
          ycc_.ToRgb(c0[x], c1[x], c2[x], rgb);
          out[0] = static_cast<uint8_t>(255 - rgb[0]);
          out[1] = static_cast<uint8_t>(255 - rgb[1]);
          out[2] = static_cast<uint8_t>(255 - rgb[2]);
          out[3] = c3[x];
        }
        break;
    }
  }

  const std::vector<Component>& components_;
  ColourSpace colour_;
  PictureLayout layout_;
  std::vector<ComponentRows> rows_;
  std::vector<uint8_t> pixels_;
  const YccTables ycc_;
};

bool DcScanReader::Output() {
  RowWriter writer(components_, colour_, width_, height_, sequential_);
  if (!writer.Start(output_)) return false;
  writer.Put(output_, 0, writer.rows_height());
  return true;
}

bool DcScanReader::StartStreaming() {
  writer_ = std::make_unique<RowWriter>(components_, colour_, width_, height_, true);
  streamed_ = true;
  return writer_->Start(output_);
}

// The rows of an MCU row just read (in a scan of one component, of a block row), after which
// its buffers take the next one.
void DcScanReader::PutStreamedRows(int64_t mcu_row, bool interleaved) {
  const int64_t rows = interleaved ? max_v_ : 1;
  writer_->Put(output_, mcu_row * rows, std::min((mcu_row + 1) * rows, writer_->rows_height()));
  for (Component& c : components_) c.window_top += interleaved ? c.v : 1;
}

}  // namespace

DcScansResult DecodeJpegDcScans(InputReader& input, RowSink& output) {
  DcScanReader reader(input, output);
  return reader.Run();
}

}  // namespace pixnib
