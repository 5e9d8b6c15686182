// The thumbnail job, step by step, from an input name to a JPEG file put in place.
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "fs/file_services.h"
#include "fs/temp_file_guard.h"
#include "imagelib/codecs/decoder.h"
#include "imagelib/codecs/input_reader.h"
#include "imagelib/codecs/jpeg/jpeg_encoder.h"
#include "net/fetch.h"
#include "thumb/thumb_job.h"
#include "thumb/thumbnail_rows.h"

namespace pixnib {
namespace {

// `if_memory_fails` is kept at the outcome of the step the job is in, for MakeThumb to give when
// an allocation fails there.
ThumbOutcome RunThumbJob(const ThumbJob& job, ThumbOutcome& if_memory_fails) {
  // 1. Resolve the input. An address is downloaded into a temporary file of this run's own; the
  //    file goes when `download` does, on every path out of this function.
  const bool address = IsAddress(job.input_name);
  if_memory_fails = address ? ThumbOutcome::kHttpGetError : ThumbOutcome::kFileNotFound;
  std::string source_name = job.input_name;
  FetchedFile download;
  if (address) {
    download = FetchToTempFile(job.input_name);
    if (download.status == FetchStatus::kEmptyAnswer) return ThumbOutcome::kHttpGetError;
    source_name = download.file.name();  // empty when no place took the body: not found below
  }

  // 2. The existence test: only a plain file is decoded (a directory, a hidden file or a device is
  //    not found), and a pattern that matches one passes (see doc/compatibility.md).
  if_memory_fails = ThumbOutcome::kFileNotFound;
  if (FirstMatchingFile(source_name).empty()) return ThumbOutcome::kFileNotFound;

  // 3. Open the file and decode it through the reader, so that the file is read once, front to
  //    back. The decoder is chosen by the name the user gave, also for a download (see
  //    doc/compatibility.md); an unknown ending is tried as JPEG.
  const FormatForName format = PictureFormatForName(job.input_name);
  const ThumbOutcome failed_decode =
      format.known_ending ? ThumbOutcome::kDamagedFile : ThumbOutcome::kUnknownFileType;
  if_memory_fails = failed_decode;
  InputReader reader = InputReader::OpenFile(source_name);
  std::unique_ptr<PictureDecoder> decoder =
      reader.ok() ? MakeDecoder(format.format, reader) : nullptr;
  if (!decoder) return failed_decode;

  // 4. The header, then one plan from it alone (the shrink-on-load, the rows' sample format, the
  //    crop window in the picture as stored, how the window is turned upright, and its colour
  //    conversion), then the rows decoded straight into the resampler, which keeps only the rows
  //    and columns the window needs: the picture is never held whole. Values stored far from
  //    perceptual (linear light) are converted to sRGB on the way, as the plan says: filtered as
  //    stored, they ring. Where the turn keeps the row order, each thumbnail row goes on to the
  //    encoder as soon as it is made, turned and converted; otherwise the window is kept.
  JpegRowEncoder encoder(job.quality);
  const std::unique_ptr<ThumbnailRows> rows =
      DecodeThumbnailRows(*decoder, job.width, job.height, encoder);

  // 5. The decoder and a download's temporary file go as soon as the rows are out, whatever the
  //    decode gave: for a kept window, the decoder's memory for the whole picture (a progressive
  //    JPEG's coefficients) is free before the encoder's grows.
  decoder.reset();
  download.file.Remove();
  if (!rows) return failed_decode;

  // 6. Hand a kept window to the encoder, turned upright and converted to sRGB on the W x H
  //    window, where it costs least; then finish the encode. From here on a failure means the
  //    thumbnail could not be made or stored.
  if_memory_fails = ThumbOutcome::kCannotWriteOutput;
  if (!rows->Finish()) return ThumbOutcome::kCannotWriteOutput;
  const std::optional<std::string> jpeg = encoder.Finish();
  if (!jpeg) return ThumbOutcome::kCannotWriteOutput;

  // 7. Put the thumbnail in place, whole or not at all.
  if (!PutFileContent(job.output_name, *jpeg)) return ThumbOutcome::kCannotWriteOutput;
  return ThumbOutcome::kThumbMade;
}

}  // namespace

ThumbResult MakeThumb(const ThumbJob& job) {
  // The job's one place where memory that cannot be had becomes an outcome: the code below lets
  // std::bad_alloc out, and it ends here as a failure of the step that asked. Every file the job
  // made goes with its owner on the way out.
  ThumbOutcome if_memory_fails = ThumbOutcome::kCannotWriteOutput;  // set by the first step
  try {
    return ResultCode(RunThumbJob(job, if_memory_fails));
  } catch (const std::bad_alloc&) {
    return ResultCode(if_memory_fails);
  }
}

}  // namespace pixnib
