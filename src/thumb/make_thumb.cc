// The thumbnail job: settle the file to decode, test that it exists, decode it straight into the
// fit-and-crop resampler, encode the thumbnail and put it in place.
#include <optional>
#include <string>
#include <string_view>

#include "fs/file_services.h"
#include "fs/temp_file_guard.h"
#include "imagelib/codecs/codecs.h"
#include "net/fetch.h"
#include "thumb/fit_and_crop.h"
#include "thumb/thumb_job.h"

namespace pixnib {
namespace {

using Decoder = bool (*)(const std::string& path, RowSink& sink);

// The last four characters of the input name (the whole name when shorter), ASCII capitals
// folded to lower case.
std::string Ending(std::string_view input_name) {
  std::string ending(input_name.substr(input_name.size() > 4 ? input_name.size() - 4 : 0));
  for (char& c : ending) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ending;
}

// The decoder for an ending; nullptr for an ending that is none of the three known ones, whose
// file is tried as JPEG.
Decoder DecoderForEnding(std::string_view ending) {
  if (ending == ".jpg") return DecodeJpeg;
  if (ending == ".gif") return DecodeGif;
  if (ending == ".png") return DecodePng;
  return nullptr;
}

}  // namespace

ThumbResult MakeThumb(const ThumbJob& job) {
  std::string source_name = job.input_name;
  std::optional<GuardedTempFile> download;
  if (IsAddress(job.input_name)) {
    download = FetchToTempFile(job.input_name);
    if (!download) return kHttpGetError;
    source_name = download->name();
  }
  if (FirstMatchingFile(source_name).empty()) return kFileNotFound;

  // The decoder is chosen by the name the user gave, also for a download.
  const Decoder known_decoder = DecoderForEnding(Ending(job.input_name));
  const Decoder decoder = known_decoder ? known_decoder : DecodeJpeg;
  FitAndCropSink sink(job.width, job.height);
  const bool decoded = decoder(source_name, sink);

  // A download's temporary file goes as soon as it has been read, whatever the decode gave.
  if (download) download->Remove();
  if (!decoded) return known_decoder ? kDamagedFile : kUnknownFileType;

  const RgbImage thumbnail = sink.Finish();
  const std::string jpeg = EncodeJpeg(thumbnail, job.quality);
  if (jpeg.empty() || !PutFileContent(job.output_name, jpeg)) return kCannotWriteOutput;
  return kThumbMade;
}

}  // namespace pixnib
