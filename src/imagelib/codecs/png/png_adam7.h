// The rows of an Adam7-interlaced PNG, handed on top to bottom without holding the picture.
//
// Adam7 stores the picture as seven passes one after the other, so the image data is read twice.
// The first read inflates it all, checks it, and notes where each pass starts (the inflater's
// state, and where in the file its input resumes); then seven inflaters resumed from those states
// each inflate their pass only as far as the rows handed on need. A file that changes between the
// two reads fails. Memory is one row of each pass (a batch of rows where they are narrow) and the
// output row.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "imagelib/codecs/input_reader.h"
#include "imagelib/codecs/png/png_filtered_rows.h"
#include "imagelib/codecs/png/png_header.h"
#include "imagelib/codecs/png/png_image_data.h"
#include "imagelib/codecs/png/png_row_expander.h"
#include "imagelib/codecs/png/resumed_inflater.h"
#include "imagelib/row_sink.h"

namespace pixnib::png {

class Adam7Rows {
 public:
  // Reads the file through `input`; all three must outlive this.
  Adam7Rows(const Header& header, const RowExpander& expander, InputReader& input);

  // The first read, from the image data's start (its zlib header read) to its end.
  bool ScanPasses(ImageData& data);
  // Every row, top to bottom, after ScanPasses.
  template <typename Sample>
  bool Decode(BasicRowSink<Sample>& sink);

 private:
  // One Adam7 pass: the pixels (x0 + i * dx, y0 + j * dy).
  struct Step {
    int x0, y0, dx, dy;
  };
  // A small picture of its own, filtered on its own, whose rows are inflated by an inflater
  // resumed where the pass starts.
  struct Pass {
    explicit Pass(InputReader& input) : data(input) {}
    Step step = {};
    int64_t width = 0;  // pixels; a pass with no pixels holds no bytes, not even filter bytes
    int64_t height = 0;
    uint64_t bytes = 0;
    ResumedInflater data;
    std::optional<FilteredRows> rows;

    bool HoldsRow(int64_t y) const {
      return bytes > 0 && y >= step.y0 && (y - step.y0) % step.dy == 0;
    }
  };

  const Header& header_;
  const RowExpander& expander_;
  std::vector<std::unique_ptr<Pass>> passes_;
};

}  // namespace pixnib::png
