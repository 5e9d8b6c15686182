// Holds every open of a file in one directory until the test lets it go, through fanotify's
// permission events (root only): the opener waits in the kernel, so a test can act on a run at
// the very point it chooses, without sleeping to hit a window. Everything still held goes on when
// the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

namespace pixnib::test {

class HeldOpens {
 public:
  struct Open {
    int fd = -1;  // the file, as fanotify hands it over
    pid_t pid = 0;
    std::string path;
    off_t size = 0;  // when it was opened
  };

  explicit HeldOpens(const std::string& dir) {
    fanotify_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fanotify_ < 0) {
      failure_ = std::string("fanotify_init: ") + std::strerror(errno);
    } else if (fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                             dir.c_str()) != 0) {
      failure_ = "fanotify_mark " + dir + ": " + std::strerror(errno);
    }
  }
  ~HeldOpens() {
    for (Open& open : pending_) Release(open);
    if (fanotify_ >= 0) close(fanotify_);  // lets every open still held go on
  }
  HeldOpens(const HeldOpens&) = delete;
  HeldOpens& operator=(const HeldOpens&) = delete;

  // Why the holding could not be set up; empty when it is in place.
  const std::string& failure() const { return failure_; }

  // The next open, which waits until it is released; nullopt after `timeout_ms` without one.
  std::optional<Open> Next(int timeout_ms) {
    while (pending_.empty()) {
      pollfd fd{fanotify_, POLLIN, 0};
      const int ready = poll(&fd, 1, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      alignas(fanotify_event_metadata) char buffer[4096];
      ssize_t length = read(fanotify_, buffer, sizeof buffer);
      if (length <= 0) return std::nullopt;
      for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
           FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
        Open open{event->fd, event->pid, {}, 0};
        char path[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(open.fd);
        const ssize_t path_length = readlink(link.c_str(), path, sizeof path - 1);
        if (path_length > 0) open.path.assign(path, static_cast<size_t>(path_length));
        struct stat st {};
        if (fstat(open.fd, &st) == 0) open.size = st.st_size;
        pending_.push_back(std::move(open));
      }
    }
    Open open = std::move(pending_.front());
    pending_.pop_front();
    return open;
  }

  // Lets the open go on.
  void Release(Open& open) {
    if (open.fd < 0) return;
    const fanotify_response response{open.fd, FAN_ALLOW};
    [[maybe_unused]] const ssize_t ignored = write(fanotify_, &response, sizeof response);
    close(open.fd);
    open.fd = -1;
  }

 private:
  int fanotify_ = -1;
  std::string failure_;
  std::deque<Open> pending_;
};

}  // namespace pixnib::test
