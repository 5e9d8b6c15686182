/*
 * Locates the repository's sample JPEG and decodes it whole through the JPEG decoder into a
 * collector, giving an empty image on failure.
 */
#include "support/sample_photo.h"

#include <utility>

#include "support/decode.h"
#include "support/image_collector.h"

namespace pixnib::test {

std::string SamplePhotoPath() { return std::string(PIXNIB_SOURCE_DIR) + "/samples/photo.jpg"; }

RgbImage DecodeSamplePhoto() {
  ImageCollector collector;
  if (!DecodeFile(PictureFormat::kJpeg, SamplePhotoPath(), collector)) return {};
  return std::move(collector.image());
}

}  // namespace pixnib::test
