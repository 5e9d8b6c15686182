// The binary on "http:" addresses, inside a private network and private temporary directories:
// a real web server serving real pictures, and scripted peers that close, stall, stay silent,
// reset, answer oddly or never stop. Every run ends with its line and leaves no temporary file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "net/sandbox.h"
#include "net/scripted_peer.h"
#include "support/fixtures.h"
#include "support/run_binary.h"

namespace pixnib::test {
namespace {

constexpr char kMade[] = "File successfully thumbed.\r\n";
constexpr char kDamaged[] = "ERROR: Damaged/bad file?\r\n";
constexpr char kUnknownType[] = "ERROR: Unknown file type\r\n";
constexpr char kHttpGetError[] = "ERROR: http get error\r\n";
constexpr char kHeader[] = "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n\r\n";
constexpr char kNotFoundPage[] =
    "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n"
    "<html><body><h1>404 Not Found</h1></body></html>\n";

std::string Photo() { return ReadFile(std::string(PIXNIB_SOURCE_DIR) + "/samples/photo.jpg"); }

// The photograph with a comment segment right after its start marker that holds zero bytes and a
// header end of its own: only the first CR LF CR LF of the answer may end the header.
std::string PhotoWithOddComment() {
  const std::string photo = Photo();
  const std::string payload("\0\r\n\r\n\0", 6);
  std::string comment = "\xFF\xFE";
  comment += static_cast<char>(0);
  comment += static_cast<char>(payload.size() + 2);
  return photo.substr(0, 2) + comment + payload + photo.substr(2);
}

// The thumbnail that the binary makes of `content` as a local file called `name`.
std::string LocalThumbnail(const std::string& name, const std::string& content,
                           const std::vector<std::string>& size_and_quality = {}) {
  TempDir dir;
  if (!WriteFile(dir.File(name), content)) return {};
  std::vector<std::string> args = {dir.File(name), dir.File("thumb.jpg")};
  args.insert(args.end(), size_and_quality.begin(), size_and_quality.end());
  if (RunPixnib(args).out != kMade) return {};
  return ReadFile(dir.File("thumb.jpg"));
}

bool AcceptsConnections(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// Debian's python3 serving a directory on 127.0.0.1:80 until the object goes.
class WebServer {
 public:
  explicit WebServer(const std::string& root) {
    pid_ = fork();
    if (pid_ == 0) {
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execl("/usr/bin/python3", "python3", "-m", "http.server", "80", "--bind", "127.0.0.1",
            "--directory", root.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Up to 30 s for the server to start, to catch a hang.
    for (int tries = 0; pid_ > 0 && tries < 1500 && !ready_; ++tries) {
      ready_ = AcceptsConnections(80);
      if (!ready_) {
        const timespec pause{0, 20'000'000};
        nanosleep(&pause, nullptr);
      }
    }
  }
  ~WebServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

class HttpEndToEnd : public PrivateNetworkAndFilesTest {};

TEST_F(HttpEndToEnd, PictureFromAWebServerThumbnailsLikeTheSameLocalFile) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3 (scripts/setup)";
  const std::string photo = Photo();
  ASSERT_FALSE(photo.empty());
  const std::string png = MakePng(AddAlpha(MakeGradient(320, 200), Opaque)).bytes;
  const std::string gif = MakeGif(AddAlpha(MakeBlocks(120, 90, 64), Opaque)).bytes;
  ASSERT_FALSE(png.empty());
  ASSERT_FALSE(gif.empty());

  TempDir root;
  ASSERT_TRUE(WriteFile(root.File("photo.jpg"), photo));
  ASSERT_TRUE(WriteFile(root.File("picture.png"), png));
  ASSERT_TRUE(WriteFile(root.File("anim.gif"), gif));
  WebServer server(root.path());
  ASSERT_TRUE(server.ready());

  struct Case {
    std::string path;
    std::vector<std::string> size_and_quality;
    std::string expected_line;
    std::string local_name;  // the local file whose thumbnail the download's must equal
    std::string content;
  };
  const Case cases[] = {
      {"/photo.jpg", {}, kMade, "photo.jpg", photo},
      {"/photo.jpg", {"200", "90", "95"}, kMade, "photo.jpg", photo},
      {"/picture.png", {"64", "64"}, kMade, "picture.png", png},
      {"/anim.gif", {}, kMade, "anim.gif", gif},
      // The server drops the query; the address's own ending is no known one: tried as JPEG.
      {"/photo.jpg?size=big", {}, kMade, "photo.jpeg", photo},
      // The decoder follows the address's ending, whatever the server sends.
      {"/photo.jpg?x=.png", {}, kDamaged, "", ""},
      // The server's 404 page is decoded like any body.
      {"/missing.jpg", {}, kDamaged, "", ""},
      {"/missing", {}, kUnknownType, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir out;
    std::vector<std::string> args = {"http://127.0.0.1" + c.path, out.File("thumb.jpg")};
    args.insert(args.end(), c.size_and_quality.begin(), c.size_and_quality.end());
    const RunResult run = RunPixnib(args);
    EXPECT_EQ(run.out, c.expected_line);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_code, 0);
    if (!c.local_name.empty()) {
      const std::string local = LocalThumbnail(c.local_name, c.content, c.size_and_quality);
      ASSERT_FALSE(local.empty());
      EXPECT_TRUE(ReadFile(out.File("thumb.jpg")) == local);
    }
    EXPECT_EQ(LeftoverTempFiles(), std::vector<std::string>());
  }
}

struct PeerCase {
  const char* label;
  std::string address;
  std::vector<PeerStep> script;  // empty: nothing listens on port 80
  std::string expected_line;
  std::string thumbnail_of;  // for a success: the picture whose local thumbnail it must equal
  bool read_only_executable_directory = false;
};

void RunPeerCases(const std::vector<PeerCase>& cases) {
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir out;
    if (c.read_only_executable_directory) {
      ASSERT_TRUE(SetExecutableDirectoryReadOnly(true));
    }
    RunResult run;
    {
      std::optional<ScriptedPeer> peer;
      if (!c.script.empty()) {
        peer.emplace(c.script, 80);
        ASSERT_TRUE(peer->listening());
      }
      run = RunPixnib({c.address, out.File("thumb.jpg")});
    }
    if (c.read_only_executable_directory) {
      ASSERT_TRUE(SetExecutableDirectoryReadOnly(false));
    }
    EXPECT_EQ(run.out, c.expected_line);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_code, 0);
    if (!c.thumbnail_of.empty()) {
      EXPECT_TRUE(ReadFile(out.File("thumb.jpg")) == LocalThumbnail("local.jpg", c.thumbnail_of));
    } else {
      EXPECT_FALSE(std::filesystem::exists(out.File("thumb.jpg")));
    }
    EXPECT_EQ(LeftoverTempFiles(), std::vector<std::string>());
  }
}

TEST_F(HttpEndToEnd, EachWayAPeerCanAnswerEndsWithItsLine) {
  const std::string photo = Photo();
  ASSERT_FALSE(photo.empty());
  const std::string odd = PhotoWithOddComment();
  const std::string header = kHeader;
  const std::string address = "http://127.0.0.1/a/photo.jpg";
  RunPeerCases({
      {"answer, then close",
       address,
       {ReadRequest(), Send(header + photo), CloseConnection()},
       kMade,
       photo},
      {"temporary file in /tmp when the executable's directory is read-only",
       address,
       {ReadRequest(), Send(header + photo), CloseConnection()},
       kMade,
       photo,
       true},
      {"header one byte at a time",
       address,
       {ReadRequest(), SendByteByByte(header), Send(photo), CloseConnection()},
       kMade,
       photo},
      {"body with zero bytes and its own header end",
       address,
       {ReadRequest(), Send(header + odd), CloseConnection()},
       kMade,
       odd},
      {"reset in the middle of the body",
       address,
       {ReadRequest(), Send(header + photo.substr(0, photo.size() / 2)), Reset()},
       kDamaged,
       ""},
      {"404 page", address, {ReadRequest(), Send(kNotFoundPage), CloseConnection()}, kDamaged, ""},
      {"404 page, address with no known ending",
       "http://127.0.0.1/a/photo",
       {ReadRequest(), Send(kNotFoundPage), CloseConnection()},
       kUnknownType,
       ""},
      {"header only", address, {ReadRequest(), Send(header), CloseConnection()}, kDamaged, ""},
      {"close without a word", address, {ReadRequest(), CloseConnection()}, kHttpGetError, ""},
      {"endless body stops at the cap",
       address,
       {ReadRequest(), SendEndlessly()},
       kHttpGetError,
       ""},
      {"refused port", address, {}, kHttpGetError, ""},
      {"name that does not resolve",
       "http://no-such-host.invalid/a/photo.jpg",
       {},
       kHttpGetError,
       ""},
      // A path that could add lines to the request never goes out, even to a willing peer.
      {"line break in the path",
       "http://127.0.0.1/photo.jpg\r\nCookie:x.jpg",
       {ReadRequest(), Send(header + photo), CloseConnection()},
       kHttpGetError,
       ""},
  });
}

// Each wait that runs out costs 5.4 s: these are the only ones.
TEST_F(HttpEndToEnd, PeersThatStopTalking) {
  const std::string photo = Photo();
  ASSERT_FALSE(photo.empty());
  RunPeerCases({
      // The whole picture, then nothing: the answer ends after the waits run out.
      {"stall after a burst",
       "http://127.0.0.1/photo.jpg",
       {ReadRequest(), Send(std::string(kHeader) + photo), Stall()},
       kMade,
       photo},
      {"silence", "http://127.0.0.1/photo.jpg", {ReadRequest(), Stall()}, kHttpGetError, ""},
  });
}

TEST_F(HttpEndToEnd, TemporaryFilesOfEarlierRunsAreNeverReadOrTouched) {
  const std::string photo = Photo();
  ASSERT_FALSE(photo.empty());
  const std::string dir = ExecutableDirectory();
  const std::vector<std::string> stale = {dir + "/pixnib.tmp", dir + "/pixnib-AAAAAA.tmp",
                                          "/tmp/pixnib.tmp"};
  for (const std::string& name : stale) ASSERT_TRUE(WriteFile(name, photo));

  struct Case {
    std::vector<PeerStep> script;
    std::string expected_line;
  };
  // A stale picture must not turn a failed download or a broken body into a success.
  const Case cases[] = {
      {{}, kHttpGetError},
      {{ReadRequest(), Send(kHeader), CloseConnection()}, kDamaged},
  };
  for (const Case& c : cases) {
    TempDir out;
    std::optional<ScriptedPeer> peer;
    if (!c.script.empty()) peer.emplace(c.script, 80);
    EXPECT_EQ(RunPixnib({"http://127.0.0.1/photo.jpg", out.File("thumb.jpg")}).out,
              c.expected_line);
  }
  for (const std::string& name : stale) {
    EXPECT_TRUE(ReadFile(name) == photo) << name;
    std::filesystem::remove(name);
  }
}

// Leaves the file system at `dir` room for no more than it holds now plus a little, then fills that
// up: a file can still be created there, but not one byte written into it.
bool FillUp(const std::string& dir) {
  struct statfs st {};
  if (statfs(dir.c_str(), &st) != 0) return false;
  const uint64_t used = uint64_t{st.f_blocks - st.f_bfree} * st.f_bsize;
  const std::string size = "size=" + std::to_string(used + 65536);
  if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, size.c_str()) != 0) return false;
  const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string page(4096, 'f');
  while (write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
  }
  while (write(fd, "f", 1) == 1) {
  }
  close(fd);
  return true;
}

bool MakeRoom(const std::string& dir) {
  std::filesystem::remove(dir + "/filler");
  return mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, "size=50%") == 0;
}

// The download's file goes beside the executable, else in $TMPDIR when that is an absolute path,
// else in /tmp: the first place where it can be created and written whole. Each run is a copy of
// the binary in a folder of the test's own, which the test fills up or makes read-only; the
// outcome shows whether some place took the body, and no place keeps a file.
TEST_F(HttpEndToEnd, DownloadIsStoredBesideTheExecutableElseInTmpdirElseInTmp) {
  const std::string photo = Photo();
  ASSERT_FALSE(photo.empty());
  const std::string binary_bytes = ReadFile(PIXNIB_BINARY);
  ASSERT_FALSE(binary_bytes.empty());
  const std::string bin = "/tmp/bin";
  const std::string alt = "/tmp/alt";
  for (const std::string& dir : {bin, alt}) {
    std::filesystem::create_directory(dir);
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=50%"), 0) << dir;
  }
  const std::string binary = bin + "/pixnib";
  ASSERT_TRUE(WriteFile(binary, binary_bytes));
  ASSERT_EQ(chmod(binary.c_str(), 0755), 0);

  enum class Place { kRoom, kFull, kReadOnly };
  struct Case {
    const char* label;
    Place executable_folder;
    std::optional<std::string> tmpdir;
    Place tmpdir_place;
    Place tmp;
    const char* expected_line;
  };
  const char* const kNotFound = "ERROR: File not found\r\n";
  const Case cases[] = {
      {"beside the executable", Place::kRoom, alt, Place::kFull, Place::kFull, kMade},
      {"executable's folder full: $TMPDIR", Place::kFull, alt, Place::kRoom, Place::kFull, kMade},
      {"executable's folder read-only: $TMPDIR", Place::kReadOnly, alt, Place::kRoom, Place::kFull,
       kMade},
      {"$TMPDIR full too: /tmp", Place::kFull, alt, Place::kFull, Place::kRoom, kMade},
      {"no $TMPDIR: /tmp", Place::kFull, std::nullopt, Place::kRoom, Place::kRoom, kMade},
      // From /tmp, "alt" would name the roomy folder: a relative $TMPDIR is never used.
      {"relative $TMPDIR", Place::kFull, "alt", Place::kRoom, Place::kFull, kNotFound},
      {"no place takes the body", Place::kFull, alt, Place::kFull, Place::kFull, kNotFound},
  };
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path("/tmp");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::pair<std::string, Place> places[] = {
        {bin, c.executable_folder}, {alt, c.tmpdir_place}, {"/tmp", c.tmp}};
    for (const auto& [dir, place] : places) {
      if (place == Place::kFull) {
        ASSERT_TRUE(FillUp(dir)) << dir;
      }
      if (place == Place::kReadOnly) {
        ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
      }
    }
    RunResult run;
    {
      ScriptedPeer peer({ReadRequest(), Send(kHeader + photo), CloseConnection()}, 80);
      ASSERT_TRUE(peer.listening());
      RunOptions options;
      options.binary = binary;
      options.environment = {{"TMPDIR", c.tmpdir}};
      // The thumbnail itself goes to a device, which takes it whatever the disks hold.
      run = PixnibRun({"http://127.0.0.1/photo.jpg", "/dev/null"}, options).Finish();
    }
    for (const auto& [dir, place] : places) {
      ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, nullptr), 0);
      ASSERT_TRUE(MakeRoom(dir)) << dir;
      for (const std::string& name : DirectoryEntries(dir)) {
        EXPECT_EQ(fnmatch("pixnib*.tmp", name.c_str(), 0), FNM_NOMATCH) << dir << "/" << name;
      }
    }
    EXPECT_EQ(run.out, c.expected_line);
    EXPECT_EQ(run.err, "");
  }
  std::filesystem::current_path(old_cwd);
  for (const std::string& dir : {bin, alt}) {
    umount2(dir.c_str(), MNT_DETACH);
    std::filesystem::remove(dir);
  }
}

}  // namespace
}  // namespace pixnib::test
