// The URL source: which names are addresses, the host/path split, the header cut, and the
// temporary file of a download (where it goes, what it holds, and that nothing is left when the
// download or the write fails).
#include "net/fetch.h"

#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "net/sandbox.h"
#include "net/scripted_peer.h"
#include "support/run_binary.h"

namespace pixnib {
namespace {

using test::CloseConnection;
using test::PatternBytes;
using test::ReadRequest;
using test::ScriptedPeer;
using test::Send;

// The match is a case-sensitive prefix "http:" with nothing required after the colon, so "http:"
// alone counts, while "https", upper case and a leading space do not.
TEST(IsAddress, OnlyALowerCaseHttpColonAtTheStart) {
  const std::pair<const char*, bool> cases[] = {
      {"http://imghost/a.jpg", true},
      {"http:", true},
      {"http:x.jpg", true},
      {"HTTP://imghost/a.jpg", false},
      {"Http://imghost/a.jpg", false},
      {"https://imghost/a.jpg", false},
      {"http", false},
      {"", false},
      {" http://imghost/a.jpg", false},
      {"photo.jpg", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(IsAddress(name), expected) << name;
}

// Exactly seven characters are dropped whatever they are, so "http:/imghost" loses its "i" and
// gives host "mghost". The host runs to the first slash after that, and the path starts at it, or
// is "/" when there is none.
TEST(SplitAddress, DropsSevenCharactersThenCutsAtTheFirstSlash) {
  struct Case {
    const char* address;
    const char* host;
    const char* path;
  };
  const Case cases[] = {
      {"http://imghost/a/b.jpg", "imghost", "/a/b.jpg"},
      {"http://imghost/", "imghost", "/"},
      {"http://imghost", "imghost", "/"},
      {"http://imghost:81/x.png", "imghost:81", "/x.png"},
      {"http:///x.gif", "", "/x.gif"},
      {"http:/imghost/x.jpg", "mghost", "/x.jpg"},
      {"http://a/b/c.jpg?s=1#top", "a", "/b/c.jpg?s=1#top"},
      {"http:", "", "/"},
  };
  for (const Case& c : cases) {
    const HostAndPath parts = SplitAddress(c.address);
    EXPECT_EQ(parts.host, c.host) << c.address;
    EXPECT_EQ(parts.path, c.path) << c.address;
  }
}

// The body is everything after the first "\r\n\r\n", even when the body itself holds another one.
TEST(CutHeader, BodyStartsAfterTheFirstHeaderEnd) {
  const std::string header = "HTTP/1.0 200 OK\r\nContent-Type: image/gif\r\nX-A: b\r\n\r\n";
  // The explicit length 14 keeps the embedded NUL bytes, which would otherwise end the string.
  const std::string gif = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
  const std::pair<std::string, std::string> cases[] = {
      {header + gif, gif},
      {header, ""},
      {"\r\n\r\nxyz", "xyz"},
      {header + "ab\r\n\r\ncd", "ab\r\n\r\ncd"},
      {"\r\n\r\n", ""},
      // Without a header end the first three bytes go.
      {"abcdef", "def"},
      {"abcd", "d"},
      {"abc", ""},
      {"\r\n", ""},
      {"HTTP/1.0 200 OK\r\n\r", "P/1.0 200 OK\r\n\r"},
  };
  for (const auto& [answer, body] : cases) {
    EXPECT_EQ(CutHeader(answer), body) << ::testing::PrintToString(answer);
  }
}

// The names in dir that look like the download's temporary files.
std::vector<std::string> TempFilesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  // The error_code overload makes a missing or unreadable directory give an empty list instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    const std::string name = entry.path().filename().string();
    if (fnmatch("pixnib-*.tmp", name.c_str(), 0) == 0) names.push_back(name);
  }
  return names;
}

// The scripted peers below listen on port 80 of this address.
constexpr char kAddress[] = "http://127.0.0.1/a/b.jpg";
const std::string kHeader = "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n\r\n";

class FetchToTempFileTest : public test::PrivateNetworkAndFilesTest {};

// Each answer must be stored in the executable's directory, under pixnib- plus six characters plus
// .tmp. The stored body is cut as CutHeader cuts it, in a regular file of mode 0600; lstat makes a
// symlink fail the S_ISREG check.
TEST_F(FetchToTempFileTest, WritesTheBodyToAFileOfItsOwnBesideTheExecutable) {
  const std::string dir = test::ExecutableDirectory();
  // The body holds a NUL and a header end of its own, so the file must take raw bytes, and only
  // the first header end may be cut.
  const std::string body = std::string("\xFF\xD8\0\r\n\r\n\xFF\xD9", 9);
  const std::pair<std::string, std::string> cases[] = {
      {kHeader + body, body},
      {kHeader, ""},
      {"abcdef", "def"},
      {"abc", ""},
  };
  // Files are kept alive so that each run's file still exists while the next one is made.
  std::vector<GuardedTempFile> files;
  for (const auto& [answer, expected_body] : cases) {
    SCOPED_TRACE(::testing::PrintToString(answer));
    ScriptedPeer peer({ReadRequest(), Send(answer), CloseConnection()}, 80);
    ASSERT_TRUE(peer.listening());
    FetchedFile fetched = FetchToTempFile(kAddress);
    ASSERT_EQ(fetched.status, FetchStatus::kStored);
    GuardedTempFile* file = &fetched.file;
    const std::string* name = &file->name();
    const std::filesystem::path path(*name);
    EXPECT_EQ(path.parent_path(), dir);
    EXPECT_EQ(fnmatch("pixnib-??????.tmp", path.filename().c_str(), 0), 0) << *name;
    EXPECT_EQ(test::ReadFile(*name), expected_body);
    struct stat st {};
    ASSERT_EQ(lstat(name->c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    files.push_back(std::move(fetched.file));
  }
  // Every run has a file of its own: none was reused while the earlier ones still existed.
  EXPECT_EQ(TempFilesIn(dir).size(), std::size(cases));
  // And each goes with its owner.
  files.clear();
  EXPECT_TRUE(TempFilesIn(dir).empty());
}

// Each case fails before any body byte arrives: nothing listening, a peer that closes, a name
// under the reserved .invalid domain, and a path with a space. Each must report kEmptyAnswer and
// leave no temporary file in either place.
TEST_F(FetchToTempFileTest, EmptyAnswerWritesNothing) {
  struct Case {
    const char* label;
    std::string address;
    bool peer_answers;  // the peer reads the request and closes without a word
  };
  const Case cases[] = {
      {"refused", kAddress, false},
      {"closed without an answer", kAddress, true},
      {"name that does not resolve", "http://no-such-host.invalid/a.jpg", false},
      {"path that would break the request", "http://127.0.0.1/a b.jpg", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<ScriptedPeer> peer;
    if (c.peer_answers) peer.emplace(std::vector{ReadRequest(), CloseConnection()}, 80);
    EXPECT_EQ(FetchToTempFile(c.address).status, FetchStatus::kEmptyAnswer);
    EXPECT_TRUE(TempFilesIn(test::ExecutableDirectory()).empty());
    EXPECT_TRUE(TempFilesIn("/tmp").empty());
  }
}

bool Remount(const char* dir, unsigned long flags, const char* options) {
  // MS_REMOUNT changes the flags and tmpfs options of an existing mount in place, which is how
  // each case sets read-only or size limits.
  return mount(nullptr, dir, nullptr, MS_REMOUNT | flags, options) == 0;
}

// The places tried in turn: beside the executable, $TMPDIR when it is an absolute path, /tmp. A
// place that takes the file but not the whole body is cleaned before the next is tried.
TEST_F(FetchToTempFileTest, FallsBackToTmpdirThenTmpAndNeverLeavesAPartialFile) {
  const std::string dir = test::ExecutableDirectory();
  constexpr char kAlt[] = "/tmp/alt";  // a file system of its own, so that it can fill up alone
  std::filesystem::create_directory(kAlt);
  ASSERT_EQ(mount("tmpfs", kAlt, "tmpfs", 0, "size=50%"), 0);
  // At 1 MiB the body exceeds the 64k limit, so kNoRoom lets the file be created but makes the
  // write fail partway.
  const std::string big_body = PatternBytes(1 << 20);
  constexpr char kRoom[] = "size=50%";
  constexpr char kNoRoom[] = "size=64k";
  struct Case {
    const char* label;
    const char* tmpdir;  // nullptr: unset
    const char* alt_options;
    unsigned long tmp_flags;
    const char* tmp_options;
    std::string expected_dir;  // empty: no file, and an owner of none
  };
  const Case cases[] = {
      {"executable's directory read-only", nullptr, kRoom, 0, kRoom, "/tmp"},
      {"then $TMPDIR", kAlt, kRoom, 0, kRoom, kAlt},
      {"$TMPDIR with a trailing slash", "/tmp/alt/", kRoom, 0, kRoom, kAlt},
      {"a relative $TMPDIR is not used", "alt", kRoom, 0, kRoom, "/tmp"},
      {"no room in $TMPDIR for the body", kAlt, kNoRoom, 0, kRoom, "/tmp"},
      {"all read-only", nullptr, kRoom, MS_RDONLY, kRoom, ""},
      {"no room in /tmp for the body", nullptr, kRoom, 0, kNoRoom, ""},
      {"no room anywhere", kAlt, kNoRoom, 0, kNoRoom, ""},
  };
  // TMPDIR is saved here and restored after the loop, since setenv changes the environment of the
  // whole test process.
  const char* saved_tmpdir = getenv("TMPDIR");
  const std::string saved = saved_tmpdir ? saved_tmpdir : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The executable's directory is read-only in every case, so the first place always fails and
    // the fallback order is what is tested.
    ASSERT_TRUE(test::SetExecutableDirectoryReadOnly(true));
    ASSERT_TRUE(Remount("/tmp", c.tmp_flags, c.tmp_options));
    ASSERT_TRUE(Remount(kAlt, 0, c.alt_options));
    if (c.tmpdir) {
      setenv("TMPDIR", c.tmpdir, 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::optional<FetchedFile> fetched;
    {
      // The peer lives in its own scope so it is gone before the mounts are restored.
      ScriptedPeer peer({ReadRequest(), Send(kHeader + big_body), CloseConnection()}, 80);
      fetched = FetchToTempFile(kAddress);
    }
    // Room and writability come back before any assertion, so a failing ASSERT cannot leave later
    // cases with read-only or full mounts.
    ASSERT_TRUE(Remount(kAlt, 0, kRoom));
    ASSERT_TRUE(Remount("/tmp", 0, kRoom));
    ASSERT_TRUE(test::SetExecutableDirectoryReadOnly(false));

    // A body did arrive, so the outcome must be kStored or kNotStored.
    ASSERT_NE(fetched->status, FetchStatus::kEmptyAnswer);
    const GuardedTempFile& file = fetched->file;
    EXPECT_TRUE(TempFilesIn(dir).empty());
    if (c.expected_dir.empty()) {
      EXPECT_EQ(fetched->status, FetchStatus::kNotStored);
      EXPECT_FALSE(file.Exists());
      EXPECT_EQ(file.name(), "");
    } else {
      EXPECT_EQ(fetched->status, FetchStatus::kStored);
      EXPECT_EQ(std::filesystem::path(file.name()).parent_path(), c.expected_dir);
      // Comparing with == inside EXPECT_TRUE keeps a failure from printing both megabyte strings.
      EXPECT_TRUE(test::ReadFile(file.name()) == big_body);
      // Resetting destroys the owner, which must remove its file before the emptiness checks
      // below.
      fetched.reset();
    }
    // Neither a partial file from a place that ran out of room nor a finished one may remain.
    EXPECT_TRUE(TempFilesIn("/tmp").empty());
    EXPECT_TRUE(TempFilesIn(kAlt).empty());
  }
  if (saved_tmpdir) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  // MNT_DETACH unmounts even if something still holds the mount busy, so the directory can then be
  // removed.
  umount2(kAlt, MNT_DETACH);
  std::filesystem::remove(kAlt);
}

}  // namespace
}  // namespace pixnib
