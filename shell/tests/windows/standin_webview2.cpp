// A stand-in for the WebView2 runtime, built twice: as EmbeddedBrowserWebView.dll, which the tests
// place and register in the Wine prefix where the runtime's installer puts it, and as
// WebView2Loader.dll beside a probe program. It knows the published interface IDs and vtable slot
// positions itself and uses none of the program's declarations, so a wrong ID or slot in the
// program shows as a refused interface or as a call to an unexpected slot. What the program asks
// is recorded, a line each, in calls.log beside the DLL (the host window's handle in hex first).
// MURLA_STANDIN_WEBVIEW2 chooses what it does:
//   (unset)          an environment, controllers and views that answer and record
//   "refuse"         the entry point fails at once
//   "fail-later"     it accepts, then reports the failure through the completion handler
//   "no-controller"  its environment makes no web views
// Answers come through the caller's message loop (a thread timer), as the runtime's do. As the
// runtime does, a view activates its host window when it is made visible and after a navigation,
// and its window answers a click as Chromium's windows do: with activation, unless its own
// extended style has WS_EX_NOACTIVATE.
#include <windows.h>

#include <objbase.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- the record --------------------------------------------------------------------------------

std::wstring own_folder() {
  // Finds the module that contains this function, that is the DLL itself and not the program that
  // loaded it. It does not add a reference to the module.
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&own_folder), &self);
  // A buffer of 32768 wide characters, then trimmed to the length GetModuleFileNameW reports.
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size())));
  // Drops the file name. If no separator is found, npos makes substr return the whole path.
  return path.substr(0, path.find_last_of(L"\\/"));
}

// Appends one formatted line to calls.log and opens and closes the file for every line.
void record(const char* format, ...) {
  char line[4096];
  va_list args;
  va_start(args, format);
  // The size passed is 4095, so at most 4094 characters are written plus a NUL. The return value
  // is the full length the text would have had.
  int n = std::vsnprintf(line, sizeof(line) - 1, format, args);
  va_end(args);
  if (n < 0) return;
  // A longer line is clamped to 4094 characters, so the newline lands at index 4094 and 4095 bytes
  // are written.
  if (n > static_cast<int>(sizeof(line)) - 2) n = static_cast<int>(sizeof(line)) - 2;
  line[n++] = '\n';
  // Built once, on the first call to record.
  static const std::wstring path = own_folder() + L"\\calls.log";
  // FILE_APPEND_DATA makes every write go to the end. The sharing flags let the tests read or
  // delete the log while it is open. OPEN_ALWAYS creates the file on first use.
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line, static_cast<DWORD>(n), &written, nullptr);
  CloseHandle(file);
}

// A null pointer is logged as "(null)". n counts the terminator, so the result is sized n - 1, and
// an empty string skips the second conversion.
std::string utf8(const wchar_t* text) {
  if (!text) return "(null)";
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// Turns a window handle into an integer for the "%llx" prefix that calls_of matches.
unsigned long long id(HWND hwnd) { return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(hwnd)); }

std::string mode() {
  char buffer[64] = {};
  // The zero-filled buffer means an unset variable gives an empty result, which matches none of
  // the named modes.
  GetEnvironmentVariableA("MURLA_STANDIN_WEBVIEW2", buffer, sizeof(buffer));
  return buffer;
}

// Callables waiting for a timer tick. They are reached only from the thread that owns the message
// loop.
std::deque<std::function<void()>> pending;  // the loop thread's only

// Runs `fn` on a later turn of the calling thread's message loop.
void later(std::function<void()> fn) {
  // Every call queues one callable and starts one 10 ms thread timer; the null window makes it a
  // thread timer. Each tick kills its own timer and runs the oldest waiting callable, so work runs
  // in the order it was queued, one item per tick.
  pending.push_back(std::move(fn));
  SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    // Guards against a tick finding the queue already drained.
    if (pending.empty()) return;
    auto next = std::move(pending.front());
    pending.pop_front();
    next();
  });
}

// ---- published interface IDs -------------------------------------------------------------------

IID iid(const wchar_t* text) {
  IID out{};
  IIDFromString(text, &out);
  return out;
}

const IID IID_ENVIRONMENT = iid(L"{B96D755E-0319-4E92-A296-23436F46A1FC}");
const IID IID_CONTROLLER = iid(L"{4D00C0D1-9434-4EB6-8078-8697A560334F}");
const IID IID_CONTROLLER2 = iid(L"{C979903E-D4CA-4228-92EB-47EE3FA96EAB}");
const IID IID_WEBVIEW = iid(L"{76ECEACB-0462-4D94-AC83-423A6793775E}");
const IID IID_SETTINGS = iid(L"{E562E4F0-D7FA-43AC-8D71-C05150499F00}");
const IID IID_SETTINGS2 = iid(L"{EE9A0F68-F46C-4E32-AC23-EF8CAC224D2A}");
const IID IID_SETTINGS3 = iid(L"{FDB5AB74-AF33-4854-84F0-0A631DEB5EBA}");
const IID IID_REQUEST = iid(L"{97055CD4-512C-4264-8B5F-E3F446CEA6A5}");
const IID IID_RESPONSE = iid(L"{AAFCC94F-FA27-48FD-97DF-830EF75AAEC9}");
const IID IID_RESOURCE_ARGS = iid(L"{453E667F-12C7-49D4-BE6D-DDBE7956F57A}");
const IID IID_NAVIGATION_ARGS = iid(L"{5B495469-E119-438A-9B18-7604F25F2E49}");
// The handlers the program implements.
const IID IID_ENVIRONMENT_DONE = iid(L"{4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}");
const IID IID_CONTROLLER_DONE = iid(L"{6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}");
const IID IID_SCRIPT_DONE = iid(L"{B99369F3-9B11-47B5-BC6F-8E7895FCEA17}");
const IID IID_RESOURCE_HANDLER = iid(L"{AB00B74C-15F1-4646-80E8-E76341D25D71}");
const IID IID_MESSAGE_HANDLER = iid(L"{57213F19-00E6-49FA-8E07-898EA01ECBD2}");
const IID IID_NAVIGATION_HANDLER = iid(L"{9ADBE429-F36D-432B-9DDC-F8881FBD76E3}");
const IID IID_NEW_WINDOW_HANDLER = iid(L"{D4C185FE-C81C-4989-97AF-2D3FA7AB5651}");

// The program's handler answers for its interface, as the runtime may ask.
bool answers_as(IUnknown* handler, const IID& wanted, const char* what) {
  if (!handler) return false;
  void* same = nullptr;
  if (FAILED(handler->QueryInterface(wanted, &same)) || !same) {
    record("the %s handler denies its interface", what);
    return false;
  }
  static_cast<IUnknown*>(same)->Release();
  return true;
}

// Calls a handler's Invoke, the slot after IUnknown's three.
template <class... A>
HRESULT invoke(IUnknown* handler, A... args) {
  using Fn = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, A...);
  return reinterpret_cast<Fn>((*reinterpret_cast<void***>(handler))[3])(handler, args...);
}

// ---- objects with vtables laid out by slot number ----------------------------------------------

struct Object {
  const void* const* vtbl;
  std::atomic<ULONG> refs{1};
  IUnknown* com() { return reinterpret_cast<IUnknown*>(this); }
};

template <class T>
HRESULT STDMETHODCALLTYPE query(T* self, REFIID riid, void** out) {
  // A null out pointer gets E_POINTER before any IID is checked.
  if (!out) return E_POINTER;
  // One vtable serves every IID a type answers for, so the same pointer is returned for each, with
  // a reference added.
  if (IsEqualIID(riid, IID_IUnknown) || T::answers(riid)) {
    ++self->refs;
    *out = self;
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}
template <class T>
ULONG STDMETHODCALLTYPE add_ref(T* self) {
  return ++self->refs;
}
template <class T>
ULONG STDMETHODCALLTYPE release(T* self) {
  const ULONG left = --self->refs;
  if (left == 0) delete self;
  return left;
}

template <class T, std::size_t I>
HRESULT STDMETHODCALLTYPE unexpected_slot(T*) {
  record("unexpected call: %s slot %u", T::NAME, static_cast<unsigned>(I));
  return E_NOTIMPL;
}

template <class T, std::size_t N>
class Vtable {
public:
  Vtable() : slots_(unexpected(std::make_index_sequence<N>())) {
    set(0, &query<T>);
    set(1, &add_ref<T>);
    set(2, &release<T>);
  }
  template <class F>
  Vtable& set(std::size_t slot, F fn) {
    slots_.at(slot) = reinterpret_cast<const void*>(fn);
    return *this;
  }
  const void* const* data() const { return slots_.data(); }

private:
  template <std::size_t... I>
  static std::array<const void*, N> unexpected(std::index_sequence<I...>) {
    return {reinterpret_cast<const void*>(&unexpected_slot<T, I>)...};
  }
  std::array<const void*, N> slots_;
};

bool glob_match(const std::wstring& pattern, const std::wstring& text) {
  const auto star = pattern.find(L'*');
  if (star == std::wstring::npos) return pattern == text;
  return text.compare(0, star, pattern, 0, star) == 0;
}

// ---- settings ----------------------------------------------------------------------------------

// The boolean settings in slot order (get at 3 + 2k, put at 4 + 2k); k = 9 is the user agent.
constexpr std::array<const char*, 11> SETTING_NAMES = {
    "IsScriptEnabled",       "IsWebMessageEnabled",   "AreDefaultScriptDialogsEnabled",
    "IsStatusBarEnabled",    "AreDevToolsEnabled",    "AreDefaultContextMenusEnabled",
    "AreHostObjectsAllowed", "IsZoomControlEnabled",  "IsBuiltInErrorPageEnabled",
    "UserAgent",             "AreBrowserAcceleratorKeysEnabled"};

// Holds one BOOL per setting, all starting TRUE. It keeps the host handle only to prefix its log
// lines.
struct Settings : Object {
  static constexpr const char* NAME = "ICoreWebView2Settings";
  static bool answers(REFIID r) {
    return IsEqualIID(r, IID_SETTINGS) || IsEqualIID(r, IID_SETTINGS2) || IsEqualIID(r, IID_SETTINGS3);
  }
  static const void* const* table();
  explicit Settings(HWND host) : host(host) {
    vtbl = table();
    values.fill(TRUE);
  }
  HWND host;
  std::array<BOOL, SETTING_NAMES.size()> values{};
};

template <std::size_t K>
HRESULT STDMETHODCALLTYPE get_setting(Settings* self, BOOL* value) {
  if (!value) return E_POINTER;
  *value = self->values[K];
  return S_OK;
}
template <std::size_t K>
HRESULT STDMETHODCALLTYPE put_setting(Settings* self, BOOL value) {
  self->values[K] = value;
  record("%llx Settings.%s %d", id(self->host), SETTING_NAMES[K], value ? 1 : 0);
  return S_OK;
}

// A fold over K = 0 … 10 that skips K = 9, so UserAgent's slots 21 and 22 stay unexpected. K = 10
// lands on slots 23 and 24, so 25 slots suffice.
template <std::size_t... K>
void set_settings(Vtable<Settings, 25>& table, std::index_sequence<K...>) {
  ((K == 9 ? void() : (table.set(3 + 2 * K, &get_setting<K>), table.set(4 + 2 * K, &put_setting<K>), void())), ...);
}

const void* const* Settings::table() {
  // Built once on first use and shared by every Settings object.
  static const Vtable<Settings, 25> table = [] {
    Vtable<Settings, 25> t;
    set_settings(t, std::make_index_sequence<SETTING_NAMES.size()>());
    return t;
  }();
  return table.data();
}

// ---- requests, responses and event arguments ---------------------------------------------------

LPWSTR task_copy(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out) std::wmemcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// Only the IUnknown slots are set. Its status and stream size are kept for the log line navigation
// writes.
struct Response : Object {
  static constexpr const char* NAME = "ICoreWebView2WebResourceResponse";
  static bool answers(REFIID r) { return IsEqualIID(r, IID_RESPONSE); }
  static const void* const* table() {
    // All Response objects share this one table. put_Response uses that shared table to tell them
    // apart from foreign objects.
    static const Vtable<Response, 10> t;
    return t.data();
  }
  Response() { vtbl = table(); }
  int status = 0;
  unsigned long long bytes = 0;
};

struct Request : Object {
  static constexpr const char* NAME = "ICoreWebView2WebResourceRequest";
  static bool answers(REFIID r) { return IsEqualIID(r, IID_REQUEST); }
  static const void* const* table();
  explicit Request(std::wstring uri) : uri(std::move(uri)) { vtbl = table(); }
  std::wstring uri;
};

const void* const* Request::table() {
  // The unary + turns the captureless lambda into a plain function pointer that set() can store.
  static const auto t = Vtable<Request, 10>().set(3, +[](Request* self, LPWSTR* uri) -> HRESULT {
    if (!uri) return E_POINTER;
    *uri = task_copy(self->uri);
    return S_OK;
  });
  return t.data();
}

struct ResourceArgs : Object {
  static constexpr const char* NAME = "ICoreWebView2WebResourceRequestedEventArgs";
  static bool answers(REFIID r) { return IsEqualIID(r, IID_RESOURCE_ARGS); }
  static const void* const* table();
  // The Request is made with one reference, which these arguments own until their destructor
  // releases it.
  explicit ResourceArgs(std::wstring uri) : request(new Request(std::move(uri))) { vtbl = table(); }
  ~ResourceArgs() {
    release(request);
    if (response) release(response);
  }
  Request* request;
  Response* response = nullptr;
};

const void* const* ResourceArgs::table() {
  static const auto t =
      Vtable<ResourceArgs, 8>()
          .set(3, +[](ResourceArgs* self, IUnknown** out) -> HRESULT {
            if (!out) return E_POINTER;
            ++self->request->refs;
            *out = self->request->com();
            return S_OK;
          })
          .set(4, +[](ResourceArgs* self, IUnknown** out) -> HRESULT {
            if (!out) return E_POINTER;
            if (self->response) ++self->response->refs;
            *out = self->response ? self->response->com() : nullptr;
            return S_OK;
          })
          .set(5, +[](ResourceArgs* self, IUnknown* given) -> HRESULT {
            // Only responses this environment made are taken.
            auto* response = reinterpret_cast<Response*>(given);
            // Only objects whose vtable is Response's shared table are taken. Null is allowed and
            // clears the response.
            if (given && response->vtbl != Response::table()) return E_INVALIDARG;
            // The new response is referenced before the old one is released, so setting the same
            // response twice does not free it.
            if (response) ++response->refs;
            if (self->response) release(self->response);
            self->response = response;
            return S_OK;
          });
  return t.data();
}

struct NavigationArgs : Object {
  static constexpr const char* NAME = "ICoreWebView2NavigationStartingEventArgs";
  static bool answers(REFIID r) { return IsEqualIID(r, IID_NAVIGATION_ARGS); }
  static const void* const* table();
  explicit NavigationArgs(std::wstring uri) : uri(std::move(uri)) { vtbl = table(); }
  std::wstring uri;
  BOOL cancel = FALSE;
};

// Slots 4 and 5 always report FALSE, and slots 7 and 8 read and write `cancel`. Slot 6 and slot 9
// stay unexpected.
const void* const* NavigationArgs::table() {
  static const auto t = Vtable<NavigationArgs, 10>()
                            .set(3, +[](NavigationArgs* self, LPWSTR* uri) -> HRESULT {
                              if (!uri) return E_POINTER;
                              *uri = task_copy(self->uri);
                              return S_OK;
                            })
                            .set(4, +[](NavigationArgs*, BOOL* v) -> HRESULT { return *v = FALSE, S_OK; })
                            .set(5, +[](NavigationArgs*, BOOL* v) -> HRESULT { return *v = FALSE, S_OK; })
                            .set(7, +[](NavigationArgs* self, BOOL* v) -> HRESULT { return *v = self->cancel, S_OK; })
                            .set(8, +[](NavigationArgs* self, BOOL v) -> HRESULT { return self->cancel = v, S_OK; });
  return t.data();
}

// ---- the view, its controller and the environment ----------------------------------------------

struct Controller;

// The view shares its host window handle with its controller and owns one reference to its
// Settings. Each handler list holds one reference per handler it contains.
struct View : Object {
  static constexpr const char* NAME = "ICoreWebView2";
  static bool answers(REFIID r) { return IsEqualIID(r, IID_WEBVIEW); }
  static const void* const* table();
  View(HWND host, Controller* controller) : host(host), controller(controller), settings(new Settings(host)) {
    vtbl = table();
  }
  ~View() {
    drop_handlers();
    release(settings);
  }
  // Releases every handler and empties the lists. It runs on Close and again in the destructor,
  // where the lists are already empty.
  void drop_handlers() {
    for (auto* list : {&starting, &resources, &messages, &new_windows}) {
      for (IUnknown* h : *list) h->Release();
      list->clear();
    }
  }
  void navigation(const std::wstring& uri);

  HWND host;
  Controller* controller;  // null once the controller is closed
  Settings* settings;
  // `starting` receives both NavigationStarting and FrameNavigationStarting handlers.
  std::vector<IUnknown*> starting, resources, messages, new_windows;
  std::vector<std::wstring> filters;
  // Tokens count up from 1 and are never reused; no slot removes a handler.
  INT64 next_token = 1;
};

LRESULT CALLBACK web_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_MOUSEACTIVATE: {
      // As Chromium's windows answer: no activation only where their own style forbids it.
      const bool refused = GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_NOACTIVATE;
      // The log uses the parent's handle, the host window, so calls_of groups these lines with the
      // view's other calls.
      record("%llx mouse-activate %s", id(GetParent(hwnd)), refused ? "refused" : "taken");
      return refused ? MA_NOACTIVATE : MA_ACTIVATE;
    }
    case WM_LBUTTONDOWN:
      // The click is logged and consumed; DefWindowProcW never sees it.
      record("%llx mouse-down", id(GetParent(hwnd)));
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

// Uses the same address lookup as own_folder, so the window class belongs to this DLL's instance.
HINSTANCE own_module() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&web_window_proc), &self);
  return self;
}

constexpr wchar_t WEB_WINDOW_CLASS[] = L"MurlaStandInWebView";

HWND make_web_window(HWND parent) {
  // The class is registered once per process. A failed registration is not checked here and shows
  // only as CreateWindowExW failing.
  static const bool registered = [] {
    WNDCLASSW cls{};
    cls.lpfnWndProc = web_window_proc;
    cls.hInstance = own_module();
    cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    cls.lpszClassName = WEB_WINDOW_CLASS;
    return RegisterClassW(&cls) != 0;
  }();
  (void)registered;
  RECT client{};
  GetClientRect(parent, &client);
  // The child window covers the parent's client area as it is at creation time, and it is visible
  // at once.
  return CreateWindowExW(0, WEB_WINDOW_CLASS, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, client.right,
                         client.bottom, parent, nullptr, own_module(), nullptr);
}

// Passed by value as four bytes in this order. Slot 27 logs them as a, r, g, b.
struct Color {
  BYTE a, r, g, b;
};

// Owns the child window and one reference to its View, which points back at it. `visible` starts
// TRUE.
struct Controller : Object {
  static constexpr const char* NAME = "ICoreWebView2Controller";
  static bool answers(REFIID r) { return IsEqualIID(r, IID_CONTROLLER) || IsEqualIID(r, IID_CONTROLLER2); }
  static const void* const* table();
  // `window` and `view` are made from the constructor's `parent` argument, in declaration order.
  explicit Controller(HWND parent) : parent(parent), window(make_web_window(parent)), view(new View(parent, this)) {
    vtbl = table();
  }
  ~Controller() { close(); }
  // Clears the view's back-pointer before releasing it. A navigation queued by Navigate still
  // holds a reference and then finds `controller` null and returns. Setting both members to null
  // makes repeated calls harmless.
  void close() {
    if (view) {
      view->controller = nullptr;
      view->drop_handlers();
      release(view);
      view = nullptr;
    }
    if (window && IsWindow(window)) DestroyWindow(window);
    window = nullptr;
  }
  // What the runtime is known to do when a view is shown or has navigated.
  void activate_host() {
    HWND root = GetAncestor(parent, GA_ROOT);
    // Does nothing while hidden, when the root window is missing or not visible, or when the root
    // is already in the foreground. Only an actual change is logged.
    if (!visible || !root || !IsWindowVisible(root) || GetForegroundWindow() == root) return;
    record("%llx activated its host", id(parent));
    SetForegroundWindow(root);
  }

  HWND parent;
  HWND window;
  View* view;
  // Because it starts TRUE, a first put_IsVisible(TRUE) is not a change and does not activate the
  // host.
  BOOL visible = TRUE;
};

const void* const* Controller::table() {
  static const auto t =
      Vtable<Controller, 28>()
          .set(3, +[](Controller* self, BOOL* v) -> HRESULT { return *v = self->visible, S_OK; })
          .set(4, +[](Controller* self, BOOL v) -> HRESULT {
            record("%llx IsVisible %d", id(self->parent), v ? 1 : 0);
            // Activation follows only a change from hidden to shown. SW_SHOWNA shows the window
            // without activating it, so activate_host is the only thing here that activates.
            const bool shown = !self->visible && v;
            self->visible = v ? TRUE : FALSE;
            if (self->window) ShowWindow(self->window, v ? SW_SHOWNA : SW_HIDE);
            if (shown) self->activate_host();
            return S_OK;
          })
          .set(5, +[](Controller* self, RECT* bounds) -> HRESULT {
            // Fills `bounds` from the web window's rectangle; after Close, `bounds` is left
            // untouched.
            if (self->window) GetWindowRect(self->window, bounds);
            return S_OK;
          })
          .set(6, +[](Controller* self, RECT bounds) -> HRESULT {
            if (self->window) {
              MoveWindow(self->window, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top,
                         TRUE);
            }
            return S_OK;
          })
          .set(12, +[](Controller* self, int reason) -> HRESULT {
            record("%llx MoveFocus %d", id(self->parent), reason);
            return S_OK;
          })
          .set(23, +[](Controller*) -> HRESULT { return S_OK; })
          .set(24, +[](Controller* self) -> HRESULT {
            record("%llx Close", id(self->parent));
            // The log line is written first, while the controller is still open.
            self->close();
            return S_OK;
          })
          .set(25, +[](Controller* self, IUnknown** out) -> HRESULT {
            if (!out) return E_POINTER;
            if (self->view) ++self->view->refs;
            *out = self->view ? self->view->com() : nullptr;
            // After Close the caller gets null and E_FAIL.
            return self->view ? S_OK : E_FAIL;
          })
          .set(27, +[](Controller* self, Color color) -> HRESULT {
            record("%llx DefaultBackgroundColor %d,%d,%d,%d", id(self->parent), color.a, color.r, color.g, color.b);
            return S_OK;
          });
  return t.data();
}

void View::navigation(const std::wstring& uri) {
  // Does nothing once the controller is closed.
  if (!controller) return;
  auto* starting_args = new NavigationArgs(uri);
  // The handler list is copied before the loop, so a handler that adds handlers does not
  // invalidate the iteration. Each call receives the view and the shared arguments.
  for (IUnknown* h : std::vector<IUnknown*>(starting)) invoke(h, com(), starting_args->com());
  const bool cancelled = starting_args->cancel;
  // The arguments are released after `cancel` is read; a handler that kept a reference keeps them
  // alive.
  release(starting_args);
  if (cancelled) {
    record("%llx navigation to %s cancelled", id(host), utf8(uri.c_str()).c_str());
    return;
  }
  bool filtered = false;
  // The URI is offered to the resource handlers if any filter's prefix matches it.
  for (const auto& f : filters) filtered = filtered || glob_match(f, uri);
  if (filtered) {
    auto* args = new ResourceArgs(uri);
    for (IUnknown* h : std::vector<IUnknown*>(resources)) invoke(h, com(), args->com());
    if (args->response) {
      record("%llx response for %s: %d, %llu bytes", id(host), utf8(uri.c_str()).c_str(), args->response->status,
             args->response->bytes);
    } else {
      record("%llx no response for %s", id(host), utf8(uri.c_str()).c_str());
    }
    release(args);
  }
  // `controller` is checked again here because a handler may have closed the controller during the
  // calls above.
  if (controller) controller->activate_host();
}

// add_<event>(handler, token): the handler must answer for its interface.
template <std::vector<IUnknown*> View::*List>
HRESULT add_handler(View* self, IUnknown* handler, INT64* token, const IID& wanted, const char* what) {
  if (!answers_as(handler, wanted, what)) return E_NOINTERFACE;
  handler->AddRef();
  (self->*List).push_back(handler);
  if (token) *token = self->next_token++;
  record("%llx add %s", id(self->host), what);
  return S_OK;
}

const void* const* View::table() {
  static const auto t =
      Vtable<View, 61>()
          .set(3, +[](View* self, IUnknown** out) -> HRESULT {
            // Slot 3 returns the view's one Settings object, with a reference added.
            if (!out) return E_POINTER;
            ++self->settings->refs;
            *out = self->settings->com();
            return S_OK;
          })
          .set(5, +[](View* self, LPCWSTR uri) -> HRESULT {
            record("%llx Navigate %s", id(self->host), utf8(uri).c_str());
            // The view's reference is held across the queued call and released after it. Navigate
            // returns before any handler runs, and a null URI becomes an empty one.
            ++self->refs;
            later([self, address = std::wstring(uri ? uri : L"")] {
              self->navigation(address);
              release(self);
            });
            return S_OK;
          })
          .set(7, +[](View* self, IUnknown* h, INT64* token) -> HRESULT {
            // Slots 7 and 17 feed the same list, so both kinds of handler see every navigation.
            return add_handler<&View::starting>(self, h, token, IID_NAVIGATION_HANDLER, "NavigationStarting");
          })
          .set(17, +[](View* self, IUnknown* h, INT64* token) -> HRESULT {
            return add_handler<&View::starting>(self, h, token, IID_NAVIGATION_HANDLER, "FrameNavigationStarting");
          })
          .set(27, +[](View* self, LPCWSTR script, IUnknown* handler) -> HRESULT {
            // The handler is checked before anything is logged. It is later invoked with S_OK and
            // the id "1", the same id for every script.
            if (!answers_as(handler, IID_SCRIPT_DONE, "AddScriptToExecuteOnDocumentCreated")) return E_NOINTERFACE;
            record("%llx AddScriptToExecuteOnDocumentCreated %u characters", id(self->host),
                   static_cast<unsigned>(script ? std::wcslen(script) : 0));
            handler->AddRef();
            later([handler] {
              invoke(handler, S_OK, static_cast<LPCWSTR>(L"1"));
              handler->Release();
            });
            return S_OK;
          })
          .set(29, +[](View*, LPCWSTR, IUnknown*) -> HRESULT { return S_OK; })
          .set(33, +[](View*, LPCWSTR) -> HRESULT { return S_OK; })
          .set(34, +[](View* self, IUnknown* h, INT64* token) -> HRESULT {
            return add_handler<&View::messages>(self, h, token, IID_MESSAGE_HANDLER, "WebMessageReceived");
          })
          .set(44, +[](View* self, IUnknown* h, INT64* token) -> HRESULT {
            return add_handler<&View::new_windows>(self, h, token, IID_NEW_WINDOW_HANDLER, "NewWindowRequested");
          })
          .set(55, +[](View* self, IUnknown* h, INT64* token) -> HRESULT {
            return add_handler<&View::resources>(self, h, token, IID_RESOURCE_HANDLER, "WebResourceRequested");
          })
          .set(57, +[](View* self, LPCWSTR uri, int context) -> HRESULT {
            record("%llx AddWebResourceRequestedFilter %s %d", id(self->host), utf8(uri).c_str(), context);
            // The context argument is logged but plays no part in matching.
            self->filters.emplace_back(uri ? uri : L"");
            return S_OK;
          });
  return t.data();
}

struct Environment : Object {
  static constexpr const char* NAME = "ICoreWebView2Environment";
  static bool answers(REFIID r) { return IsEqualIID(r, IID_ENVIRONMENT); }
  static const void* const* table();
  Environment() { vtbl = table(); }
  // Logs when the last reference goes.
  ~Environment() { record("environment released"); }
};

const void* const* Environment::table() {
  static const auto t =
      Vtable<Environment, 8>()
          .set(3, +[](Environment*, HWND parent, IUnknown* handler) -> HRESULT {
            // A parent that is not a window is refused at once, before the handler is asked for
            // its interface.
            if (!IsWindow(parent)) return E_INVALIDARG;
            if (!answers_as(handler, IID_CONTROLLER_DONE, "CreateCoreWebView2Controller completion")) {
              return E_NOINTERFACE;
            }
            record("%llx controller", id(parent));
            handler->AddRef();
            // The mode is read at call time and captured. The parent is checked again when the
            // answer is delivered, since the window may have been destroyed in the meantime.
            later([handler, parent, refuse = mode() == "no-controller"] {
              if (refuse || !IsWindow(parent)) {
                invoke(handler, E_ACCESSDENIED, static_cast<IUnknown*>(nullptr));
              } else {
                auto* controller = new Controller(parent);
                invoke(handler, S_OK, controller->com());
                // The controller's first reference is dropped after the handler returns, so it
                // survives only if the handler kept a reference.
                release(controller);
              }
              handler->Release();
            });
            return S_OK;
          })
          .set(4, +[](Environment*, IStream* content, int status, LPCWSTR, LPCWSTR, IUnknown** out) -> HRESULT {
            if (!out) return E_POINTER;
            auto* response = new Response();
            response->status = status;
            STATSTG stat{};
            // The byte count comes from the stream's Stat. It stays 0 without a stream or when
            // Stat fails. The caller receives the new object's only reference.
            if (content && SUCCEEDED(content->Stat(&stat, STATFLAG_NONAME))) response->bytes = stat.cbSize.QuadPart;
            *out = response->com();
            return S_OK;
          });
  return t.data();
}

// Both exported entry points use this function. The handler must answer for its interface even in
// "refuse" mode, which then fails without calling it.
HRESULT start(IUnknown* handler) {
  if (!answers_as(handler, IID_ENVIRONMENT_DONE, "environment completion")) return E_NOINTERFACE;
  const std::string m = mode();
  if (m == "refuse") return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // This reference keeps the handler alive until the queued answer has run.
  handler->AddRef();
  later([handler, fail = m == "fail-later"] {
    if (fail) {
      invoke(handler, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), static_cast<IUnknown*>(nullptr));
    } else {
      auto* environment = new Environment();
      invoke(handler, S_OK, environment->com());
      // The environment's first reference is dropped after the handler returns, so it lives on
      // only through references the handler took.
      release(environment);
    }
    handler->Release();
  });
  return S_OK;
}

}  // namespace

// The runtime's own entry point, which loaders call.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_kind, PCWSTR user_data_folder, IUnknown* options, IUnknown* handler) {
  // Logs the arguments of the runtime's own entry point, then starts the environment.
  record("environment through the runtime's entry point: check %d, kind %d, profile %s, options %s",
         check_running_instance ? 1 : 0, runtime_kind, utf8(user_data_folder).c_str(), options ? "given" : "none");
  return start(handler);
}

// The loader's entry point.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, IUnknown* options, IUnknown* handler) {
  // Logs the loader's arguments; null folders appear as "(null)" through utf8.
  record("environment through the loader: browser %s, profile %s, options %s", utf8(browser_folder).c_str(),
         utf8(user_data_folder).c_str(), options ? "given" : "none");
  return start(handler);
}
