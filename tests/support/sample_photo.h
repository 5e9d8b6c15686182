// The sample photograph kept in the repository, for tests that need a real picture.
#pragma once

#include <string>

#include "imagelib/rgb_image.h"

namespace pixnib::test {

// samples/photo.jpg in the source tree.
std::string SamplePhotoPath();

// The sample photograph (1024 x 640) decoded whole; empty on failure.
RgbImage DecodeSamplePhoto();

}  // namespace pixnib::test
