#include "imagelib/codecs/jpeg/reduced/jpeg_scan_decoder.h"

#include <array>
#include <memory>
#include <utility>

#include "imagelib/codecs/jpeg/markers/jpeg_markers.h"
#include "imagelib/codecs/jpeg/reduced/jpeg_reduced_idct.h"
#include "imagelib/codecs/jpeg/reduced/jpeg_mcu_source.h"
#include "imagelib/codecs/jpeg/reduced/jpeg_sequential_mcu.h"

namespace pixnib {
namespace {

// A sequential scan's tables, built once for each of the four table slots its components use.
struct SequentialTables {
  std::array<DecodingTable, 4> dc;
  std::array<DecodingTable, 4> ac;
  std::array<AcSkipTable, 4> skip;
  std::array<bool, 4> dc_built{};
  std::array<bool, 4> ac_built{};
  std::array<bool, 4> skip_built{};
};

// A block's DC value: the prediction plus the coded difference.
bool DecodeDc(BitReader& bits, const DecodingTable& table, int32_t& last_dc) {
  int32_t difference = 0;
  return bits.DcDifference(table, difference) && AddDcDifference(difference, last_dc);
}

}  // namespace

void JpegScanDecoder::StartData() {
  data_seen_ = true;
  bytes_.ReleaseInput();
}

// Goes through a scan's blocks in their coded order, reading the restart marker before each MCU
// but the first of an interval, which resets the predictions. `block(i, at)` decodes one block of
// the scan's i-th component, the `at`-th of the component's held blocks (see
// JpegComponent::window_top); `row_done(row)` follows each row of MCUs (in a scan of one
// component, each row of blocks).
template <typename McuStart, typename DecodeBlock, typename RowDone>
JpegStep JpegScanDecoder::WalkScan(std::span<JpegComponent*> scan_components, BitReader& bits,
                                   std::array<int32_t, kMaxJpegScanComponents>& last_dc,
                                   McuStart&& mcu_start, DecodeBlock&& block, RowDone&& row_done) {
  const int restart_interval = segments_.restart_interval();
  int next_restart = 0;
  int64_t until_restart = restart_interval;
  auto restart = [&]() {
    if (restart_interval == 0) return true;
    if (until_restart == 0) {
      bits.Restart();
      int marker = 0;
      if (!segments_.NextMarker(marker) || marker != jpeg_marker::kRst0 + next_restart) {
        return false;
      }
      next_restart = (next_restart + 1) & 7;
      last_dc.fill(0);
      until_restart = restart_interval;
    }
    --until_restart;
    return true;
  };

  if (scan_components.size() == 1) {
    const JpegComponent& c = *scan_components[0];
    for (int64_t y = 0; y < c.height_in_blocks; ++y) {
      const int64_t row = (y - c.window_top) * c.plane_width;
      for (int64_t x = 0; x < c.width_in_blocks; ++x) {
        if (!restart() || !mcu_start() || !block(0, static_cast<size_t>(row + x))) {
          return JpegStep::kFailed;
        }
      }
      row_done(y);
    }
    return JpegStep::kGoOn;
  }
  // The blocks of one MCU in their coded order: each one's component, its place in the held
  // blocks (advanced by the component's width in the MCU from one MCU to the next) and that width.
  struct McuBlock {
    size_t component;
    int64_t at;
    int64_t across;
  };
  std::array<McuBlock, static_cast<size_t>(kMaxJpegBlocksInMcu)> mcu{};
  size_t blocks = 0;
  for (size_t i = 0; i < scan_components.size(); ++i) {
    const JpegComponent& c = *scan_components[i];
    if (blocks + static_cast<size_t>(c.h * c.v) > mcu.size()) return JpegStep::kFailed;
    for (int by = 0; by < c.v; ++by) {
      for (int bx = 0; bx < c.h; ++bx) mcu[blocks++] = {i, by * c.plane_width + bx, c.h};
    }
  }
  for (int64_t my = 0; my < frame_.mcus_down; ++my) {
    std::array<McuBlock, static_cast<size_t>(kMaxJpegBlocksInMcu)> at = mcu;
    for (size_t b = 0; b < blocks; ++b) {
      const JpegComponent& c = *scan_components[at[b].component];
      at[b].at += (my * c.v - c.window_top) * c.plane_width;
    }
    for (int64_t mx = 0; mx < frame_.mcus_across; ++mx) {
      if (!restart() || !mcu_start()) return JpegStep::kFailed;
      for (size_t b = 0; b < blocks; ++b) {
        if (!block(at[b].component, static_cast<size_t>(at[b].at))) return JpegStep::kFailed;
        at[b].at += at[b].across;
      }
    }
    row_done(my);
  }
  return JpegStep::kGoOn;
}

// A sequential scan's walk, each MCU's blocks had from `source` (jpeg_mcu_source.h).
template <typename McuSource, typename RowDone>
JpegStep JpegScanDecoder::WalkSequentialScan(
    std::span<JpegComponent*> scan_components, BitReader& bits,
    std::array<int32_t, kMaxJpegScanComponents>& last_dc, McuSource& source, RowDone&& row_done) {
  return WalkScan(
      scan_components, bits, last_dc, [&] { return source.StartMcu(); },
      [&](size_t i, size_t at) __attribute__((always_inline)) { return source.Block(i, at); },
      row_done);
}

JpegStep JpegScanDecoder::ReadProgressiveScan(std::span<JpegComponent*> scan_components, int ss,
                                              int ah, int al) {
  StartData();
  if (ss != 0) {
    DecodingTable unused;
    const JpegComponent* c = scan_components[0];
    if (c->ac_table > 3 || !segments_.ac_table(c->ac_table).defined ||
        !BuildTable(segments_.ac_table(c->ac_table), false, unused)) {
      return JpegStep::kFailed;
    }
    return SkipScanData();
  }
  return DecodeDcScan(scan_components, ah, al);
}

// The whole AC scan goes by unread: its data end at the first marker that is not a restart. The
// end of the input inside it leaves open whether the scan was whole.
JpegStep JpegScanDecoder::SkipScanData() {
  int marker = 0;
  if (!MarkerAfterEntropyData(bytes_, marker)) return JpegStep::kInputEnded;
  segments_.unread_marker() = marker;
  return JpegStep::kGoOn;
}

JpegStep JpegScanDecoder::DecodeDcScan(std::span<JpegComponent*> scan_components, int ah, int al) {
  std::array<DecodingTable, kMaxJpegScanComponents> tables;
  for (size_t i = 0; i < scan_components.size(); ++i) {
    JpegComponent& c = *scan_components[i];
    if (c.dc.empty()) c.dc.assign(static_cast<size_t>(c.plane_width * c.plane_height), 0);
    if (ah == 0 && (c.dc_table > 3 || !segments_.dc_table(c.dc_table).defined ||
                    !BuildTable(segments_.dc_table(c.dc_table), true, tables[i]))) {
      return JpegStep::kFailed;
    }
  }
  BitReader bits(bytes_, segments_.unread_marker());
  std::array<int32_t, kMaxJpegScanComponents> last_dc{};
  // The first DC scan adds a coded difference to the prediction, a refinement adds one more bit.
  return WalkScan(scan_components, bits, last_dc, [] { return true; }, [&](size_t i, size_t at) {
    int16_t& coefficient = scan_components[i]->dc[at];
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

JpegStep JpegScanDecoder::ReadSequentialScan(std::span<JpegComponent*> scan_components,
                                             JpegScanRows* rows) {
  auto tables = std::make_unique<SequentialTables>();
  // Each scan component's tables.
  std::array<const DecodingTable*, kMaxJpegScanComponents> dc{};
  std::array<const DecodingTable*, kMaxJpegScanComponents> ac{};
  std::array<const AcSkipTable*, kMaxJpegScanComponents> skip{};
  const bool stream = rows != nullptr;
  const bool interleaved = scan_components.size() > 1;
  for (size_t i = 0; i < scan_components.size(); ++i) {
    JpegComponent& c = *scan_components[i];
    if (c.dc_table > 3 || c.ac_table > 3 || !segments_.dc_table(c.dc_table).defined ||
        !segments_.ac_table(c.ac_table).defined) {
      return JpegStep::kFailed;
    }
    const auto dc_slot = static_cast<size_t>(c.dc_table);
    const auto ac_slot = static_cast<size_t>(c.ac_table);
    if (!std::exchange(tables->dc_built[dc_slot], true) &&
        !BuildTable(segments_.dc_table(c.dc_table), true, tables->dc[dc_slot])) {
      return JpegStep::kFailed;
    }
    if (!std::exchange(tables->ac_built[ac_slot], true) &&
        !BuildTable(segments_.ac_table(c.ac_table), false, tables->ac[ac_slot])) {
      return JpegStep::kFailed;
    }
    dc[i] = &tables->dc[dc_slot];
    ac[i] = &tables->ac[ac_slot];
    skip[i] = &tables->skip[ac_slot];
    const int64_t held_rows = !stream ? c.plane_height : interleaved ? c.v : 1;
    if (c.scale == 1) {
      if (!std::exchange(tables->skip_built[ac_slot], true)) {
        BuildAcSkipTable(segments_.ac_table(c.ac_table), tables->skip[ac_slot]);
      }
      if (c.dc.empty()) c.dc.assign(static_cast<size_t>(c.plane_width * held_rows), 0);
    } else if (stream) {
      c.quarters.assign(static_cast<size_t>(c.plane_width * held_rows) * 4, 0);
    } else if (c.kept.empty()) {
      c.kept.assign(static_cast<size_t>(c.plane_width * c.plane_height) * kTwoByTwoRead.size(), 0);
    }
    c.scanned = true;
  }
  StartData();
  if (stream && !rows->Start()) return JpegStep::kFailed;
  BitReader bits(bytes_, segments_.unread_marker());
  std::array<int32_t, kMaxJpegScanComponents> last_dc{};
  const SequentialMcuPlan plan = PlanSequentialMcu(scan_components, dc, ac, skip);
  SerialMcuSource serial(bits, scan_components, plan, last_dc);
  if (!stream) return WalkSequentialScan(scan_components, bits, last_dc, serial, [](int64_t) {});
  const JpegComponent& first = *scan_components[0];
  const int64_t total_mcus = interleaved ? frame_.mcus_across * frame_.mcus_down
                                         : first.width_in_blocks * first.height_in_blocks;
  SplitMcuSource source(serial, bytes_, plan, total_mcus, segments_.restart_interval(), schedule_);
  return WalkSequentialScan(scan_components, bits, last_dc, source,
                            [&](int64_t row) { rows->McuRowDone(row); });
}

void JpegScanDecoder::TransformKept() {
  for (JpegComponent& c : frame_.components) {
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

}  // namespace pixnib
