/*
 * Tests the program's output: the line shown for each result code, the usage text, and WriteLine,
 * which appends CR LF and writes the bytes to a raw descriptor. Pipe and IgnoreSigpipe are scoped
 * helpers around the POSIX calls: a pipe captures what is written, and ignoring SIGPIPE lets a
 * write to a pipe with no reader fail with an error instead of ending the process.
 */
#include "cli/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <thread>

namespace pixnib {
namespace {

using namespace std::string_view_literals;

// A pipe whose ends close with the object.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    // O_CLOEXEC keeps the ends out of any child process; on failure both stay -1, which the tests
    // check with ASSERT_GE before use.
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read_fd_ = fds[0];
      write_fd_ = fds[1];
    }
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int read_fd() const { return read_fd_; }
  int write_fd() const { return write_fd_; }
  void CloseRead() { Close(read_fd_); }
  void CloseWrite() { Close(write_fd_); }

  // Everything written until the write end closes.
  std::string ReadAll() {
    std::string bytes;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(read_fd_, buffer, sizeof buffer);
      // Zero means every write end is closed, so the caller must close its own first or this
      // blocks; an error also ends the read.
      if (n <= 0) return bytes;
      bytes.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  static void Close(int& fd) {
    if (fd >= 0) close(fd);
    // Setting -1 makes a second Close, as the destructor does after CloseRead or CloseWrite, do
    // nothing.
    fd = -1;
  }
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// Ignores SIGPIPE for the scope, as the program does from its start.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous_);
  }
  ~IgnoreSigpipe() { sigaction(SIGPIPE, &previous_, nullptr); }
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

 private:
  struct sigaction previous_ = {};
};

TEST(OutputTest, OutcomeLine) {
  struct Case {
    ThumbResult result;
    std::string_view line;
  };
  // Any result from 0 up reads as success; negatives past -5 give the unknown line with the
  // number's magnitude, and for INT32_MIN that is 2147483648, which does not fit in 32 bits.
  const Case cases[] = {
      {1, "File successfully thumbed."},
      {0, "File successfully thumbed."},
      {std::numeric_limits<int32_t>::max(), "File successfully thumbed."},
      {-1, "ERROR: File not found"},
      {-2, "ERROR: Unknown file type"},
      {-3, "ERROR: Damaged/bad file?"},
      {-4, "ERROR: http get error"},
      {-5, "ERROR: Cannot write output file"},
      {-6, "ERROR: Unknown error [6]"},
      {-7, "ERROR: Unknown error [7]"},
      {-9, "ERROR: Unknown error [9]"},
      {-1000, "ERROR: Unknown error [1000]"},
      {std::numeric_limits<int32_t>::min(), "ERROR: Unknown error [2147483648]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OutcomeLine(c.result).text(), c.line) << "result " << c.result;
  }
}

TEST(OutputTest, UsageIsTenLinesEndingInAnEmptyOne) {
  Pipe pipe;
  ASSERT_GE(pipe.write_fd(), 0);
  WriteUsage(pipe.write_fd());
  pipe.CloseWrite();
  EXPECT_EQ(pipe.ReadAll(),
            "pixnib " PIXNIB_VERSION
            " - JPEG thumbnails from GIF, JPEG and PNG pictures, by the pixnib authors\r\n"
            "Usage:\r\n"
            "  pixnib filein.ext fileout.jpg [width height [quality]]\r\n"
            "Help:\r\n"
            "  filein.ext  - Full-sized input file (URLs are OK), gif/jpg/png\r\n"
            "  fileout.jpg - Thumbnail filename for output (jpg only)\r\n"
            "  width       - Thumbnail width in pixels (optional; default 150)\r\n"
            "  height      - Thumbnail height in pixels (optional; default 150)\r\n"
            "  quality     - JPG quality setting (optional; default 80)\r\n"
            "\r\n");
}

TEST(OutputTest, WriteLineWritesTheBytesUnchanged) {
  Pipe pipe;
  ASSERT_GE(pipe.write_fd(), 0);
  WriteLine("File successfully thumbed.", pipe.write_fd());
  WriteLine("", pipe.write_fd());
  WriteLine("a\nb\0c\xff"sv, pipe.write_fd());
  pipe.CloseWrite();
  EXPECT_EQ(pipe.ReadAll(), "File successfully thumbed.\r\n\r\na\nb\0c\xff\r\n"sv);
}

TEST(OutputTest, WriteLineDeliversALineLargerThanThePipe) {
  Pipe pipe;
  ASSERT_GE(pipe.write_fd(), 0);
  std::string received;
  // A 1 MiB line is more than a pipe holds, so a reader thread drains it while WriteLine keeps
  // writing through short or blocked writes.
  std::thread reader([&] { received = pipe.ReadAll(); });
  const std::string line(1 << 20, 'x');
  WriteLine(line, pipe.write_fd());
  pipe.CloseWrite();
  reader.join();
  EXPECT_EQ(received, line + "\r\n");
}

// Each write fails in its own way (EPIPE, EBADF, ENOSPC); the test passes as long as WriteLine
// returns without ending the process. /dev/full may be absent, so that case runs only when it
// opens.
TEST(OutputTest, WriteLineIgnoresOutputThatCannotBeWritten) {
  IgnoreSigpipe ignore_sigpipe;
  Pipe broken;
  ASSERT_GE(broken.write_fd(), 0);
  broken.CloseRead();
  WriteLine("nobody reads this", broken.write_fd());  // EPIPE

  Pipe closed;
  const int closed_fd = closed.write_fd();
  ASSERT_GE(closed_fd, 0);
  closed.CloseWrite();
  WriteLine("into a closed descriptor", closed_fd);  // EBADF

  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full >= 0) {
    WriteLine("onto a full device", full);  // ENOSPC
    close(full);
  }
}

}  // namespace
}  // namespace pixnib
