// The clipboard on X11: Murla owns the CLIPBOARD selection from a connection and thread of its
// own ("murla-clipboard"), so requests for the text are answered whatever the event loop of the
// program is doing, and pasting never waits for it. Ctrl+V is typed with XTest.
//
// Every wait of a paste for that thread is bounded: a hung X server or a thread that has stopped
// makes the step fail instead of holding the dictation in "pasting". A thread that stops is
// replaced by a new one at the next use.

#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "linux/x_display.hpp"
#include "linux/x_errors.hpp"
#include "murla/core/error.hpp"
#include "murla/core/log.hpp"
#include "paste/clipboard_keys.hpp"
#include "paste/linux/clipboard_x11.hpp"
#include "thread_name.hpp"

namespace murla::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long the current owner may take to hand over its text (per chunk of a long one)...
constexpr auto READ_TIMEOUT = std::chrono::milliseconds(1000);
// ...and for the whole of it, however steadily the chunks come.
constexpr auto READ_TOTAL_TIMEOUT = std::chrono::seconds(5);
// A requestor that stops fetching the chunks of a long text is given up after this long.
constexpr auto TRANSFER_TIMEOUT = std::chrono::seconds(5);

std::atomic<std::chrono::milliseconds::rep> answer_limit_ms{CLIPBOARD_ANSWER_LIMIT.count()};

using Text = std::shared_ptr<const std::string>;

// Set by a caller that stopped waiting: the owner then leaves the request undone, so a late
// answer never changes the clipboard or types keys behind the caller's back.
using Abandoned = std::shared_ptr<std::atomic<bool>>;

struct SetText {
  std::string text;
  std::promise<std::expected<void, std::string>> reply;
  Abandoned abandoned = std::make_shared<std::atomic<bool>>(false);
};
struct ReadText {
  std::promise<std::optional<std::string>> reply;
  Abandoned abandoned = std::make_shared<std::atomic<bool>>(false);
};
struct SendKeys {
  std::promise<int> reply;
  Abandoned abandoned = std::make_shared<std::atomic<bool>>(false);
};
using Request = std::variant<SetText, ReadText, SendKeys>;

constexpr std::string_view kStopped = "the clipboard thread has stopped";

// The answer of a request whose thread has stopped.
void answer_stopped(Request& request) {
  std::visit(
      [](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, SetText>) r.reply.set_value(std::unexpected(std::string(kStopped)));
        else if constexpr (std::is_same_v<R, ReadText>) r.reply.set_value(std::nullopt);
        else r.reply.set_value(0);
      },
      request);
}

// One long text being handed to a requestor in chunks (the INCR protocol).
struct Transfer {
  Window requestor;
  Atom property;
  Text text;
  std::size_t offset = 0;
  Clock::time_point last_activity;
};

class ClipboardOwner {
public:
  static std::expected<std::shared_ptr<ClipboardOwner>, std::string> open() {
    auto display = x11::open_display();
    if (!display) return std::unexpected(display.error());
    return std::shared_ptr<ClipboardOwner>(new ClipboardOwner(*display));
  }

  // The thread holds the owner while it runs; a running owner lives for the process.
  ~ClipboardOwner() {
    close_display();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  static void start_thread(const std::shared_ptr<ClipboardOwner>& owner) {
    std::thread([owner] {
      name_this_thread("murla-clipboard");
      owner->run();
      owner->stop();
    }).detach();
  }

  void post(Request request) {
    {
      std::unique_lock lock(mutex_);
      if (stopped_) {
        lock.unlock();
        answer_stopped(request);
        return;
      }
      requests_.push_back(std::move(request));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

private:
  explicit ClipboardOwner(Display* display) : display_(display) {
    x11::watch_errors(display_);
    const Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    utf8_string_ = XInternAtom(display_, "UTF8_STRING", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    timestamp_ = XInternAtom(display_, "TIMESTAMP", False);
    incr_ = XInternAtom(display_, "INCR", False);
    incoming_ = XInternAtom(display_, "MURLA_CLIPBOARD", False);
    clock_ = XInternAtom(display_, "MURLA_SERVER_TIME", False);
    int event_base, error_base, major, minor;
    xtest_ = XTestQueryExtension(display_, &event_base, &error_base, &major, &minor);
    // Stay below the server's plain request size, so every requestor can take each piece.
    chunk_bytes_ = std::min<std::size_t>(static_cast<std::size_t>(XMaxRequestSize(display_)) * 4 - 100,
                                         256 * 1024);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    XFlush(display_);
  }

  void run() {
    const int x_fd = ConnectionNumber(display_);
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        handle(event);
      }
      take_requests();
      expire();
      // Round trips above may have queued events that the socket no longer signals.
      if (XEventsQueued(display_, QueuedAfterFlush) > 0) continue;
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int timeout_ms = (reading_ || !transfers_.empty()) ? 100 : -1;
      if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
        const int err = errno;
        murla::log::get("murla_platform::linux::paste")
            ->error("clipboard owner stopped: {}", os_error_text({err, std::system_category()}));
        return;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
      }
    }
  }

  // After the thread's loop has ended: every waiting and later request fails at once, and the
  // connection closes, so the X server takes the clipboard from us rather than leave other
  // programs asking a thread that no longer answers.
  void stop() {
    std::deque<Request> left;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      left.swap(requests_);
    }
    for (auto& request : left) answer_stopped(request);
    finish_read(std::nullopt);
    close_display();
  }

  void close_display() {
    if (display_ == nullptr) return;
    x11::unwatch_errors(display_);
    XCloseDisplay(display_);
    display_ = nullptr;
  }

  void take_requests() {
    std::deque<Request> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(requests_);
    }
    for (auto& request : batch) {
      std::visit([this](auto& r) { serve(r); }, request);
    }
  }

  // The server's current time, read from a property change on our own window.
  Time server_time() {
    unsigned char nothing = 0;
    XChangeProperty(display_, window_, clock_, XA_INTEGER, 8, PropModeAppend, &nothing, 0);
    XEvent event;
    XIfEvent(
        display_, &event,
        [](Display*, XEvent* e, XPointer arg) -> Bool {
          auto* self = reinterpret_cast<ClipboardOwner*>(arg);
          return e->type == PropertyNotify && e->xproperty.window == self->window_ &&
                 e->xproperty.atom == self->clock_;
        },
        reinterpret_cast<XPointer>(this));
    return event.xproperty.time;
  }

  void serve(SetText& request) {
    if (*request.abandoned) return request.reply.set_value(std::unexpected(std::string("abandoned")));
    const Time time = server_time();
    if (*request.abandoned) return request.reply.set_value(std::unexpected(std::string("abandoned")));
    XSetSelectionOwner(display_, clipboard_, window_, time);
    if (XGetSelectionOwner(display_, clipboard_) != window_) {
      text_.reset();
      request.reply.set_value(std::unexpected("the X server did not make Murla the clipboard's owner"));
      return;
    }
    text_ = std::make_shared<const std::string>(std::move(request.text));
    owned_since_ = time;
    request.reply.set_value({});
  }

  void serve(ReadText& request) {
    if (*request.abandoned) return request.reply.set_value(std::nullopt);
    // A SelectionClear may still be unread: ask the server who owns the clipboard now.
    if (text_ && XGetSelectionOwner(display_, clipboard_) != window_) text_.reset();
    if (text_) {
      request.reply.set_value(*text_);
      return;
    }
    readers_.push_back(std::move(request.reply));
    if (reading_) return;  // one conversion answers every reader waiting for it
    XDeleteProperty(display_, window_, incoming_);
    XConvertSelection(display_, clipboard_, utf8_string_, incoming_, window_, CurrentTime);
    reading_ = true;
    incremental_ = false;
    received_.clear();
    read_started_ = Clock::now();
    read_deadline_ = read_started_ + READ_TIMEOUT;
  }

  void serve(SendKeys& request) {
    int delivered = 0;
    if (xtest_ && !*request.abandoned) {
      const KeyCode control = XKeysymToKeycode(display_, XK_Control_L);
      const KeyCode v = XKeysymToKeycode(display_, XK_v);
      const std::pair<KeyCode, Bool> keys[] = {{control, True}, {v, True}, {v, False}, {control, False}};
      for (auto [code, down] : keys) {
        if (code != 0 && XTestFakeKeyEvent(display_, code, down, CurrentTime)) ++delivered;
      }
      XFlush(display_);
    }
    request.reply.set_value(delivered);
  }

  void finish_read(std::optional<std::string> text) {
    reading_ = false;
    incremental_ = false;
    received_.clear();
    for (auto& reader : readers_) reader.set_value(text);
    readers_.clear();
  }

  // Reads and deletes our incoming property; false when it is absent.
  bool take_incoming(Atom& type, std::string& bytes) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window_, incoming_, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success) {
      return false;
    }
    if (data) {
      if (format == 8) bytes.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    return type != None;
  }

  void handle(XEvent& event) {
    switch (event.type) {
      case SelectionRequest:
        answer(event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard_) text_.reset();
        break;
      case SelectionNotify:
        if (reading_ && event.xselection.requestor == window_ && event.xselection.selection == clipboard_) {
          received(event.xselection);
        }
        break;
      case PropertyNotify:
        on_property(event.xproperty);
        break;
      default:
        break;
    }
  }

  void received(const XSelectionEvent& event) {
    if (event.property == None) return finish_read(std::nullopt);
    Atom type = None;
    std::string bytes;
    if (!take_incoming(type, bytes)) return finish_read(std::nullopt);
    if (type == incr_) {
      // Deleting the property asked the owner for the first chunk.
      incremental_ = true;
      read_deadline_ = Clock::now() + READ_TIMEOUT;
      return;
    }
    if (type != utf8_string_) return finish_read(std::nullopt);
    finish_read(std::move(bytes));
  }

  void on_property(const XPropertyEvent& event) {
    if (event.window == window_) {
      if (incremental_ && event.atom == incoming_ && event.state == PropertyNewValue) {
        Atom type = None;
        std::string bytes;
        if (!take_incoming(type, bytes)) return;
        if (bytes.empty()) return finish_read(std::move(received_));
        received_ += bytes;
        read_deadline_ = Clock::now() + READ_TIMEOUT;
      }
      return;
    }
    if (event.state != PropertyDelete) return;
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.requestor == event.window && t.property == event.atom;
    });
    if (it == transfers_.end()) return;
    const std::size_t left = it->text->size() - std::min(it->offset, it->text->size());
    const std::size_t n = std::min(left, chunk_bytes_);
    XChangeProperty(display_, it->requestor, it->property, utf8_string_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->text->data() + it->offset), static_cast<int>(n));
    if (n == 0) {
      end_transfer(it);  // the empty chunk ends it
    } else {
      it->offset += n;
      it->last_activity = Clock::now();
    }
  }

  void end_transfer(std::vector<Transfer>::iterator it) {
    const Window requestor = it->requestor;
    transfers_.erase(it);
    const bool others = std::any_of(transfers_.begin(), transfers_.end(),
                                    [&](const Transfer& t) { return t.requestor == requestor; });
    if (!others) XSelectInput(display_, requestor, NoEventMask);
  }

  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Old clients name no property: the target's name is used then.
    const Atom property = request.property != None ? request.property : request.target;
    const bool current = text_ && request.selection == clipboard_ &&
                         (request.time == CurrentTime || request.time >= owned_since_);
    if (current) {
      if (request.target == targets_) {
        const Atom offered[] = {targets_, timestamp_, utf8_string_};
        XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 3);
        reply.property = property;
      } else if (request.target == timestamp_) {
        const long time = static_cast<long>(owned_since_);
        XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&time), 1);
        reply.property = property;
      } else if (request.target == utf8_string_) {
        if (text_->size() <= chunk_bytes_) {
          XChangeProperty(display_, request.requestor, property, utf8_string_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text_->data()), static_cast<int>(text_->size()));
        } else {
          // Too long for one request: announce the size, then hand out chunks as the requestor
          // deletes the property.
          XSelectInput(display_, request.requestor, PropertyChangeMask);
          const long size = static_cast<long>(text_->size());
          XChangeProperty(display_, request.requestor, property, incr_, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          transfers_.push_back({request.requestor, property, text_, 0, Clock::now()});
        }
        reply.property = property;
      }
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  void expire() {
    const auto now = Clock::now();
    if (reading_ && (now > read_deadline_ || now - read_started_ > READ_TOTAL_TIMEOUT)) finish_read(std::nullopt);
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (now - it->last_activity > TRANSFER_TIMEOUT) {
        end_transfer(it);
        it = transfers_.begin();
      } else {
        ++it;
      }
    }
    // Errors here come from requestors that went away; nothing is waiting for them.
    x11::take_error(display_);
  }

  Display* display_;
  Window window_;
  Atom clipboard_, utf8_string_, targets_, timestamp_, incr_, incoming_, clock_;
  bool xtest_ = false;
  std::size_t chunk_bytes_ = 0;
  int wake_fd_ = -1;

  std::mutex mutex_;  // requests_, stopped_
  std::deque<Request> requests_;
  bool stopped_ = false;

  Text text_;  // what we offer while we own the clipboard
  Time owned_since_ = CurrentTime;
  std::vector<Transfer> transfers_;

  bool reading_ = false;
  bool incremental_ = false;
  std::string received_;
  Clock::time_point read_started_, read_deadline_;
  std::vector<std::promise<std::optional<std::string>>> readers_;
};

// Posts `request` and waits a bounded time for its answer; a request given up is marked so.
template <class R>
auto ask(ClipboardOwner& owner, R request) -> std::optional<decltype(request.reply.get_future().get())> {
  Abandoned abandoned = request.abandoned;
  auto answer = request.reply.get_future();
  owner.post(std::move(request));
  if (answer.wait_for(std::chrono::milliseconds(answer_limit_ms.load())) != std::future_status::ready) {
    *abandoned = true;
    return std::nullopt;
  }
  return answer.get();
}

std::string no_answer() {
  return fmt::format("the clipboard thread did not answer within {} ms", answer_limit_ms.load());
}

class X11ClipboardKeys final : public ClipboardKeys {
public:
  std::optional<std::string> read_text() override {
    auto owner = get();
    if (!owner) return std::nullopt;
    return ask(**owner, ReadText{}).value_or(std::nullopt);
  }

  std::expected<void, std::string> set_text(std::string_view text) override {
    auto owner = get();
    if (!owner) return std::unexpected(owner.error());
    auto answer = ask(**owner, SetText{std::string(text), {}});
    if (!answer) return std::unexpected(no_answer());
    return *answer;
  }

  int send_paste_keys() override {
    auto owner = get();
    if (!owner) return 0;
    return ask(**owner, SendKeys{}).value_or(0);
  }

  std::string_view key_api() const override { return "XTest"; }
  std::string_view log_target() const override { return "murla_platform::linux::paste"; }

private:
  // The owner starts on first use; a failed start (no display) is tried again next time, and an
  // owner whose thread has stopped is replaced.
  std::expected<std::shared_ptr<ClipboardOwner>, std::string> get() {
    std::lock_guard lock(mutex_);
    if (owner_ && !owner_->stopped()) return owner_;
    auto opened = ClipboardOwner::open();
    if (!opened) return std::unexpected(opened.error());
    try {
      ClipboardOwner::start_thread(*opened);
    } catch (const std::system_error& e) {
      return std::unexpected(os_error_text(e.code()));
    }
    owner_ = std::move(*opened);
    return owner_;
  }

  std::mutex mutex_;
  std::shared_ptr<ClipboardOwner> owner_;
};

}  // namespace

void set_clipboard_answer_limit(std::chrono::milliseconds limit) { answer_limit_ms = limit.count(); }

ClipboardKeys& system_clipboard_keys() {
  static auto* keys = new X11ClipboardKeys;
  return *keys;
}

}  // namespace murla::platform
