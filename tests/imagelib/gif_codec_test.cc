#include <gtest/gtest.h>

#include <string>

#include "imagelib/codecs/decoder.h"
#include "support/image_collector.h"
#include "support/decode.h"
#include "support/fixtures.h"

namespace pixnib {
namespace {

struct Case {
  const char* name;
  test::AlphaFunction alpha;
  test::GifOptions options;
  int32_t width = 23;
  int32_t height = 19;
};

TEST(GifDecoder, GivesTheFirstFrameOnAWhiteScreen) {
  const Case cases[] = {
      {"global palette", test::Opaque, {}},
      {"local palette", test::Opaque, {.local_palette = true}},
      {"transparency", test::Holes, {}},
      {"interlaced", test::Opaque, {.interlaced = true}},
      {"interlaced, few rows", test::Holes, {.interlaced = true}, 5, 3},
      {"frame inside a larger screen", test::Holes,
       {.screen_width = 40, .screen_height = 30, .left = 9, .top = 6}},
      {"frame beyond the screen", test::Opaque,
       {.screen_width = 10, .screen_height = 10, .left = 4, .top = 2}},
      {"later frames", test::Holes, {.extra_frames = 2}},
      {"everything", test::Holes,
       {.screen_width = 50, .screen_height = 41, .left = 3, .top = 17, .interlaced = true,
        .local_palette = true, .extra_frames = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::EncodedPicture gif = test::MakeGif(
        test::AddAlpha(test::MakeBlocks(c.width, c.height, 40), c.alpha), c.options);
    ASSERT_FALSE(gif.bytes.empty());
    ImageCollector collector;
    ASSERT_TRUE(test::DecodeBytes(PictureFormat::kGif, gif.bytes, collector));
    EXPECT_EQ(test::MaxDifference(collector.image(), gif.expected), 0);
  }
}

TEST(GifDecoder, ReadsNothingAfterTheFirstFrame) {
  const test::EncodedPicture gif =
      test::MakeGif(test::AddAlpha(test::MakeBlocks(30, 20, 12), test::Opaque),
                    {.extra_frames = 1});
  const test::EncodedPicture single =
      test::MakeGif(test::AddAlpha(test::MakeBlocks(30, 20, 12), test::Opaque));
  // The second frame cut off in its middle, and no trailer.
  const std::string cut = gif.bytes.substr(0, (single.bytes.size() + gif.bytes.size()) / 2);
  ImageCollector collector;
  ASSERT_TRUE(test::DecodeBytes(PictureFormat::kGif, cut, collector));
  EXPECT_EQ(test::MaxDifference(collector.image(), gif.expected), 0);
}

TEST(GifDecoder, RefusesOversizedScreensBeforeDecoding) {
  std::string gif = test::MakeGif(test::AddAlpha(test::MakeBlocks(8, 8, 4), test::Opaque)).bytes;
  gif[6] = gif[7] = gif[8] = gif[9] = '\xFF';  // logical screen 65535 x 65535
  test::RecordingSink sink;
  EXPECT_FALSE(test::DecodeBytes(PictureFormat::kGif, gif, sink));
  EXPECT_EQ(sink.starts(), 0);
}

}  // namespace
}  // namespace pixnib
