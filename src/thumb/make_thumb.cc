// The thumbnail job: settle the file to decode, test that it exists, read the picture's header,
// plan the thumbnail from it, decode the rows straight into the fit-and-crop resampler, encode the
// thumbnail and put it in place.
#include <memory>
#include <optional>
#include <string>

#include "fs/file_services.h"
#include "imagelib/codecs/decoder.h"
#include "imagelib/codecs/input_reader.h"
#include "imagelib/codecs/jpeg_encoder.h"
#include "net/fetch.h"
#include "thumb/fit_and_crop.h"
#include "thumb/thumb_job.h"

namespace pixnib {
namespace {

// Reads the header, plans the thumbnail from it and decodes the rows into `sink`. False when any
// step fails.
bool DecodeThumbnail(PictureFormat format, const std::string& path, int32_t w, int32_t h,
                     std::optional<FitAndCropSink>& sink) {
  InputReader reader = InputReader::OpenFile(path);
  if (!reader.ok()) return false;
  const std::unique_ptr<PictureDecoder> decoder = MakeDecoder(format, reader);
  PictureHeader header;
  if (!decoder || !decoder->ReadHeader(header)) return false;
  // The geometry, the shrink-on-load factor, the orientation and the colour are decided once,
  // from the header alone.
  const std::optional<ThumbPlan> plan = PlanThumb(header, w, h);
  if (!plan) return false;
  sink.emplace(*plan);
  return decoder->DecodeRows(plan->shrink, *sink);
}

}  // namespace

ThumbResult MakeThumb(const ThumbJob& job) {
  std::string source_name = job.input_name;
  if (IsAddress(job.input_name)) {
    std::optional<std::string> temp_name = FetchToTempFile(job.input_name);
    if (!temp_name) return kHttpGetError;
    source_name = std::move(*temp_name);
  }
  if (FirstMatchingFile(source_name).empty()) return kFileNotFound;

  // The decoder is chosen by the name the user gave, also for a download.
  const FormatForName format = PictureFormatForName(job.input_name);
  std::optional<FitAndCropSink> sink;
  const bool decoded = DecodeThumbnail(format.format, source_name, job.width, job.height, sink);

  // A download's temporary file goes as soon as it has been read, whatever the decode gave.
  if (source_name != job.input_name) DeleteMatchingFiles(source_name);
  if (!decoded) return format.known_ending ? kDamagedFile : kUnknownFileType;

  const RgbImage thumbnail = sink->Finish();
  const std::string jpeg = EncodeJpeg(thumbnail, job.quality);
  if (jpeg.empty() || !PutFileContent(job.output_name, jpeg)) return kCannotWriteOutput;
  return kThumbMade;
}

}  // namespace pixnib
