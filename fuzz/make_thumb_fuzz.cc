// The whole local job on an arbitrary file, named with each of the three endings and with one
// that is none of them. Afterwards the work directory must hold the input, untouched, and the
// thumbnail exactly when the job reported one, a JPEG of exactly the requested size. Pictures
// whose header claims more than the fuzzers' pixel cap are skipped (see contract_sink.h).
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "contract_sink.h"
#include "fs/file_services.h"
#include "fuzz_check.h"
#include "imagelib/codecs/decoder.h"
#include "imagelib/codecs/input_reader.h"
#include "support/decode.h"
#include "support/image_collector.h"
#include "thumb/thumb_job.h"

namespace pixnib::fuzz {
namespace {

// A directory of this process's own, made once and removed when the process ends normally.
class WorkDir {
 public:
  WorkDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pixnib-fuzz-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    path_ = pattern;
  }
  ~WorkDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

size_t CountEntries(const std::string& dir) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
  return count;
}

}  // namespace
}  // namespace pixnib::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pixnib;
  static const fuzz::WorkDir work;
  const uint8_t steer = size > 0 ? data[size - 1] : 0;
  static constexpr const char* kEndings[] = {".jpg", ".png", ".gif", ".bmp"};
  ThumbJob job;
  job.input_name = work.path() + "/in" + kEndings[steer & 3];
  const FormatForName format = PictureFormatForName(job.input_name);

  InputReader probe_reader = InputReader::OverBytes({data, size});
  const std::unique_ptr<PictureDecoder> header_probe = MakeDecoder(format.format, probe_reader);
  PictureHeader header;
  if (header_probe && header_probe->ReadHeader(header) &&
      header.width * header.height > fuzz::kFuzzMaxPixels) {
    return 0;
  }

  job.output_name = work.path() + "/thumb.jpg";
  // Both ends of the range: single pixels, the default and the largest thumbnail.
  static constexpr int32_t kSides[] = {1, 2, 3, 8, 17, 64, 150, 2048};
  job.width = kSides[(steer >> 2) & 7];
  job.height = kSides[steer >> 5];
  job.quality = 1 + steer % 100;
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(PutFileContent(job.input_name, content));

  const ThumbResult result = MakeThumb(job);
  const ThumbOutcome failed_decode =
      format.known_ending ? ThumbOutcome::kDamagedFile : ThumbOutcome::kUnknownFileType;
  FUZZ_CHECK(result == ResultCode(ThumbOutcome::kThumbMade) ||
             result == ResultCode(ThumbOutcome::kCannotWriteOutput) ||
             result == ResultCode(failed_decode));

  struct stat input_stat {};
  FUZZ_CHECK(stat(job.input_name.c_str(), &input_stat) == 0);
  FUZZ_CHECK(static_cast<size_t>(input_stat.st_size) == size);
  if (result == ResultCode(ThumbOutcome::kThumbMade)) {
    ImageCollector collector;
    FUZZ_CHECK(test::DecodeFile(PictureFormat::kJpeg, job.output_name, collector));
    FUZZ_CHECK(collector.image().width == job.width && collector.image().height == job.height);
    FUZZ_CHECK(fuzz::CountEntries(work.path()) == 2);
  } else {
    FUZZ_CHECK(fuzz::CountEntries(work.path()) == 1);
  }
  std::filesystem::remove(job.output_name);
  std::filesystem::remove(job.input_name);
  return 0;
}
