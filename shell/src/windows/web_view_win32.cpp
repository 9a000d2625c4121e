// Web views on WebView2: one environment for the program, one controller per window, the
// embedded assets answered for the pages' own origin, the page script added at document creation
// and requests over web messages. Without a WebView2 runtime the windows stay empty and the rest
// of the program goes on; that is said once, at warn level.

#include <atomic>
#include <exception>
#include <optional>

#include "invoke_impl.hpp"
#include "murla/core/log.hpp"
#include "murla/core/thread.hpp"
#include "murla/core/windows/utf16.hpp"
#include "page_request.hpp"
#include "page_rules.hpp"
#include "windows/backend.hpp"
#include <shlobj.h>
#include <shlwapi.h>
#include "windows/web_origin.hpp"
#include "windows/webview2.hpp"
#include "windows/webview2_runtime.hpp"

namespace murla::shell {
namespace detail {

using namespace webview2;

namespace {

auto logger() { return log::get("murla_shell::webview"); }

// An owned COM reference.
template <class T>
class Com {
public:
  Com() = default;
  // Takes a reference the caller already holds.
  explicit Com(T* owned) : p_(owned) {}
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  // Moving nulls the source, so exactly one Com releases a given reference.
  Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Com& operator=(Com&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~Com() { reset(); }

  // For a pointer the caller only borrows, such as a callback argument: a reference of its own is
  // added before wrapping.
  static Com share(T* p) {
    if (p) p->AddRef();
    return Com(p);
  }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // Whatever is held is released before the slot is handed out, so an out-parameter call never
  // leaks the previous pointer.
  T** put() {
    reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

private:
  T* p_ = nullptr;
};

// A handler object of interface `I` whose Invoke calls `fn`. Runs on the loop thread.
template <class I, const IID& Id, class... Args>
class Handler final : public I {
public:
  explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    // Only IUnknown and the one handler interface are answered, and each success adds a reference
    // as COM requires.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Id)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    // The object deletes itself at the last release, so it must only ever be made with new, as
    // handler does.
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    // An exception must not unwind through the runtime's frames.
    try {
      return fn_(args...);
    } catch (const std::exception& e) {
      fatal(fmt::format("uncaught exception in a web view callback: {}", e.what()));
    } catch (...) {
      fatal("uncaught exception in a web view callback");
    }
  }

private:
  // The count starts at 1 for the creator's reference, which the Com returned by handler owns; the
  // runtime adds its own while it keeps the handler.
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(Args...)> fn_;
};

// Makes a handler; the caller hands it to the runtime and then drops its own reference.
template <class I, const IID& Id, class... Args, class F>
Com<I> handler(F&& fn) {
  // Wrapping without AddRef takes over the initial count of 1. Once that Com drops its reference,
  // the handler lives only as long as the runtime holds it.
  return Com<I>(new Handler<I, Id, Args...>(std::function<HRESULT(Args...)>(std::forward<F>(fn))));
}

// Text the runtime allocated, as UTF-8; the runtime's copy is freed.
std::string take_text(LPWSTR text) {
  // A null text gives an empty string, and CoTaskMemFree accepts null.
  std::string out = text ? windows::to_utf8(text) : std::string();
  CoTaskMemFree(text);
  return out;
}

// The browser's profile: beside the program's data, per user, never in the program's folder.
std::wstring user_data_folder(const Context& context) {
  PWSTR base = nullptr;
  std::wstring folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &base)) && base) {
    // For an identifier "<id>" this gives "%LOCALAPPDATA%\<id>\EBWebView". If the known folder
    // cannot be found, the result is empty.
    folder = std::wstring(base) + L"\\" + windows::to_utf16(context.identifier) + L"\\EBWebView";
  }
  CoTaskMemFree(base);
  return folder;
}

}  // namespace

struct WebViewHost {
  // The state is Loading until the environment callback, then Ready or Unavailable for the rest of
  // the run. A start that fails outright also sets Unavailable.
  enum class State { Loading, Ready, Unavailable };
  State state = State::Loading;
  HMODULE runtime = nullptr;  // the loader or the runtime that makes the environment
  Com<ICoreWebView2Environment> environment;
  // These are weak so that a window closed while waiting is skipped in environment_ready.
  std::vector<std::weak_ptr<Window::Impl>> waiting;  // windows made before the environment was ready
  // Keeps the unavailable warning to one line per run.
  bool warned = false;
};

struct WebViewSlot {
  Com<ICoreWebView2Controller> controller;
  Com<ICoreWebView2> view;
  // Empty until the first sync, so the first call always reaches the controller.
  std::optional<bool> shown;  // what the controller was last told
};

namespace {

void unavailable(AppHandle::Impl& app, const std::string& reason) {
  auto& host = *app.web;
  host.state = WebViewHost::State::Unavailable;
  // Waiting windows keep their empty slot and never get a controller.
  host.waiting.clear();
  if (host.warned) return;
  host.warned = true;
  logger()->warn("the WebView2 runtime is not available, so the windows stay empty: {}", reason);
}

void post_reply(const std::weak_ptr<Window::Impl>& weak_window, std::uint64_t id, bool ok, const std::string& payload) {
  auto window = weak_window.lock();
  // A reply to a window or view that has gone away is dropped.
  if (!window || !window->web || !window->web->view) return;
  const std::wstring text = windows::to_utf16(reply_message(id, ok, payload));
  window->web->view->PostWebMessageAsString(text.c_str());
}

// The answer's way back: on the loop thread at once, from elsewhere through the loop.
std::function<void(bool, std::string)> make_delivery(const std::shared_ptr<AppHandle::Impl>& app,
                                                     const std::shared_ptr<Window::Impl>& window, std::uint64_t id) {
  // Only weak pointers are held, so a pending answer keeps neither the application nor the window
  // alive. The view is touched only on the loop thread; an answer from another thread is posted
  // there with its own copy of the payload.
  return [weak_app = std::weak_ptr<AppHandle::Impl>(app), weak_window = std::weak_ptr<Window::Impl>(window),
          id](bool ok, std::string payload) {
    auto app = weak_app.lock();
    if (!app) return;
    if (app->dispatcher->on_loop_thread()) {
      post_reply(weak_window, id, ok, payload);
    } else {
      (void)app->dispatcher->post(
          [weak_window, id, ok, payload = std::move(payload)] { post_reply(weak_window, id, ok, payload); });
    }
  };
}

void handle_request(const std::shared_ptr<AppHandle::Impl>& app, const std::shared_ptr<Window::Impl>& window,
                    std::uint64_t id, const std::string& text) {
  auto request = read_page_request(text);
  if (!request) {
    // A request that cannot be read is answered at once with the reader's error, under the id the
    // page sent.
    post_reply(window, id, false, request.error());
    return;
  }
  auto impl = std::make_shared<Invoke::Impl>();
  impl->command = std::move(request->command);
  impl->window_label = window->label;
  impl->args = std::move(request->args);
  impl->app = app;
  impl->deliver = make_delivery(app, window, id);
  // If invoke is missing or returns false, no handler took the command, and the page gets the
  // unknown-command error through the same delivery.
  const bool known = app->invoke && app->invoke(Invoke(impl));
  if (!known) impl->answer(false, unknown_command(impl->command).message());
}

HRESULT on_web_message(const std::weak_ptr<AppHandle::Impl>& weak_app, const std::weak_ptr<Window::Impl>& weak_window,
                       ICoreWebView2WebMessageReceivedEventArgs* args) {
  auto app = weak_app.lock();
  auto window = weak_window.lock();
  // A message that arrives after its window's handle is gone is ignored.
  if (!app || !window || !window->hwnd) return S_OK;
  LPWSTR source_text = nullptr;
  args->get_Source(&source_text);
  const std::string source = take_text(source_text);
  LPWSTR message_text = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&message_text))) return S_OK;
  const auto message = parse_page_message(take_text(message_text));
  if (!message) return S_OK;
  // The origin is checked after parsing, so a refused command still gets a reply under its id and
  // the page's pending call ends. A refused URL request gets no reply.
  if (!is_own_address(source)) {
    logger()->warn("refused a request from {} in window {}", source.empty() ? "an unknown page" : source, window->label);
    if (message->kind == PageMessage::Kind::Invoke) {
      post_reply(window, message->id, false, "request refused: the page is not one of the program's own");
    }
    return S_OK;
  }
  if (message->kind == PageMessage::Kind::OpenUrl) {
    // URLs open only when the application's url_opener setting is on. open_url_from_page logs a
    // refusal and sends no answer to the page.
    if (app->url_opener) open_url_from_page(message->body);
    return S_OK;
  }
  handle_request(app, window, message->id, message->body);
  return S_OK;
}

HRESULT on_resource_request(const std::weak_ptr<AppHandle::Impl>& weak_app,
                            ICoreWebView2WebResourceRequestedEventArgs* args) {
  auto app = weak_app.lock();
  // Without an environment no response can be made, so none is set.
  if (!app || !app->web || !app->web->environment) return S_OK;
  Com<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
  LPWSTR uri_text = nullptr;
  request->get_Uri(&uri_text);
  const std::string uri = take_text(uri_text);
  WebResponse answer = web_response(app->context.assets, uri);
  if (answer.status != 200) logger()->debug("no asset for {}", uri);
  // SHCreateMemStream copies the body into the stream, so answer can go when this returns, and the
  // response holds its own reference to the stream.
  Com<IStream> stream(SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()),
                                        static_cast<UINT>(answer.body.size())));
  if (!stream) return E_OUTOFMEMORY;
  Com<ICoreWebView2WebResourceResponse> response;
  const HRESULT made = app->web->environment->CreateWebResourceResponse(
      stream.get(), answer.status, windows::to_utf16(answer.reason).c_str(), windows::to_utf16(answer.headers).c_str(),
      response.put());
  if (FAILED(made)) return made;
  // Every filtered request gets a response, a 404 included, so nothing under the origin goes out
  // to the network.
  return args->put_Response(response.get());
}

HRESULT on_navigation(ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR uri_text = nullptr;
  args->get_Uri(&uri_text);
  const std::string uri = take_text(uri_text);
  // This check runs for top-level and frame navigations alike, because one handler is registered
  // for both events.
  if (!navigation_allowed(uri)) {
    logger()->info("refused to navigate to {}", uri);
    args->put_Cancel(TRUE);
  }
  return S_OK;
}

void navigate(const std::weak_ptr<Window::Impl>& weak_window) {
  auto window = weak_window.lock();
  if (!window || !window->web || !window->web->view) return;
  // Called only once the page script is registered, so the first document already runs it.
  const std::wstring address = windows::to_utf16(page_address(window->definition.page));
  if (const HRESULT hr = window->web->view->Navigate(address.c_str()); FAILED(hr)) {
    logger()->warn("the page of window {} cannot be loaded: {}", window->label, hresult_text(hr));
  }
}

void set_up_view(const std::shared_ptr<AppHandle::Impl>& app, const std::shared_ptr<Window::Impl>& window,
                 ICoreWebView2Controller* controller) {
  auto& slot = *window->web;
  // The controller argument is borrowed from the runtime's callback, so the slot takes a reference
  // of its own.
  slot.controller = Com<ICoreWebView2Controller>::share(controller);
  // If the view cannot be had, the slot keeps its controller, so later resize and visibility calls
  // still reach it, while navigate, evaluate and post_reply skip the window.
  if (FAILED(controller->get_CoreWebView2(slot.view.put())) || !slot.view) {
    logger()->warn("the page of window {} cannot be shown: the web view has no page", window->label);
    return;
  }
  ICoreWebView2* view = slot.view.get();

  // Nothing of a browser: no status bar, context menu (back, reload, save, print), developer
  // tools, zoom, or browser keys (F5, Ctrl+R, Ctrl+P, Alt+Left).
  Com<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view->get_Settings(settings.put())) && settings) {
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    Com<ICoreWebView2Settings3> settings3;
    // Only newer runtimes offer ICoreWebView2Settings3. Without it the browser keys keep their
    // default.
    if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(settings3.put()))) &&
        settings3) {
      settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    }
  }
  if (window->definition.transparent) {
    Com<ICoreWebView2Controller2> controller2;
    if (SUCCEEDED(controller->QueryInterface(IID_ICoreWebView2Controller2, reinterpret_cast<void**>(controller2.put()))) &&
        controller2) {
      // A fully transparent default background lets the page's own transparency show what lies
      // behind the view.
      controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{0, 0, 0, 0});
    }
  }
  // Sizing and visibility are applied now because the window's earlier resizes and shows came
  // before a controller existed.
  resize_web_view(*window);
  // The runtime's windows exist now: a window that never takes the focus keeps them from it too.
  if (!window->definition.focus) refuse_activation(window->hwnd);
  sync_web_view_visibility(*window);

  const std::weak_ptr<AppHandle::Impl> weak_app = app;
  const std::weak_ptr<Window::Impl> weak_window = window;
  // One token is reused for every registration, and no handler is removed by token, so the tokens
  // are never kept.
  EventRegistrationToken token{};

  auto resources = handler<ICoreWebView2WebResourceRequestedEventHandler, IID_ICoreWebView2WebResourceRequestedEventHandler,
                           ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>(
      [weak_app](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        return on_resource_request(weak_app, args);
      });
  view->add_WebResourceRequested(resources.get(), &token);
  const std::wstring filter = windows::to_utf16(std::string(PAGE_ORIGIN) + "/*");
  // Only requests under the pages' own origin reach on_resource_request, and on_navigation keeps
  // pages from moving anywhere else.
  view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);

  auto messages = handler<ICoreWebView2WebMessageReceivedEventHandler, IID_ICoreWebView2WebMessageReceivedEventHandler,
                          ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>(
      [weak_app, weak_window](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        return on_web_message(weak_app, weak_window, args);
      });
  view->add_WebMessageReceived(messages.get(), &token);

  auto navigation = handler<ICoreWebView2NavigationStartingEventHandler, IID_ICoreWebView2NavigationStartingEventHandler,
                            ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
      [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) { return on_navigation(args); });
  view->add_NavigationStarting(navigation.get(), &token);
  // Frame navigations use the same args interface, so one handler covers iframes too.
  view->add_FrameNavigationStarting(navigation.get(), &token);

  // Pages open no windows of their own; links for the browser go through the URL opener.
  auto new_window = handler<ICoreWebView2NewWindowRequestedEventHandler, IID_ICoreWebView2NewWindowRequestedEventHandler,
                            ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>(
      [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) { return args->put_Handled(TRUE); });
  // Marking the request handled without supplying a window means no new window is made.
  view->add_NewWindowRequested(new_window.get(), &token);

  // The page is loaded once its script is in place, so the first document has it too.
  const std::wstring script = windows::to_utf16(webview2_page_script(window->label, app->url_opener));
  auto added = handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                       IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
      [weak_window](HRESULT hr, LPCWSTR) {
        if (FAILED(hr)) {
          if (auto w = weak_window.lock()) {
            logger()->warn("the page script of window {} cannot be added: {}", w->label, hresult_text(hr));
          }
          return S_OK;
        }
        navigate(weak_window);
        return S_OK;
      });
  // A synchronous failure is only logged here; navigation happens only in the completion handler
  // above.
  if (const HRESULT hr = view->AddScriptToExecuteOnDocumentCreated(script.c_str(), added.get()); FAILED(hr)) {
    logger()->warn("the page script of window {} cannot be added: {}", window->label, hresult_text(hr));
  }
}

void create_controller(const std::shared_ptr<AppHandle::Impl>& app, const std::shared_ptr<Window::Impl>& window) {
  const std::weak_ptr<AppHandle::Impl> weak_app = app;
  const std::weak_ptr<Window::Impl> weak_window = window;
  // The completion arrives later; everything it needs is held weakly, so a window closed in the
  // meantime is detected rather than kept alive.
  auto done = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
      [weak_app, weak_window](HRESULT hr, ICoreWebView2Controller* controller) {
        auto app = weak_app.lock();
        auto window = weak_window.lock();
        if (!app || !window || !window->hwnd || !window->web) {
          // The window went while its web view was being made.
          if (SUCCEEDED(hr) && controller) controller->Close();
          return S_OK;
        }
        if (FAILED(hr) || !controller) {
          logger()->warn("the page of window {} cannot be shown: {}", window->label, hresult_text(hr));
          return S_OK;
        }
        set_up_view(app, window, controller);
        return S_OK;
      });
  // After a synchronous failure the window stays without a controller, and it is not queued again.
  if (const HRESULT hr = app->web->environment->CreateCoreWebView2Controller(window->hwnd, done.get()); FAILED(hr)) {
    logger()->warn("the page of window {} cannot be shown: {}", window->label, hresult_text(hr));
  }
}

void environment_ready(const std::shared_ptr<AppHandle::Impl>& app, ICoreWebView2Environment* environment) {
  auto& host = *app->web;
  host.environment = Com<ICoreWebView2Environment>::share(environment);
  host.state = WebViewHost::State::Ready;
  // The list is moved out, so host.waiting ends up empty; windows closed meanwhile are skipped.
  auto waiting = std::move(host.waiting);
  host.waiting.clear();
  for (const auto& weak : waiting) {
    auto window = weak.lock();
    if (window && window->hwnd && window->web) create_controller(app, window);
  }
}

}  // namespace

void start_web_views(const std::shared_ptr<AppHandle::Impl>& app) {
  // The host exists in the Loading state before the request is made, so windows created meanwhile
  // are queued by attach_web_view.
  app->web = std::make_unique<WebViewHost>();
  const std::weak_ptr<AppHandle::Impl> weak_app = app;
  auto done = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
      [weak_app](HRESULT hr, ICoreWebView2Environment* environment) {
        auto app = weak_app.lock();
        if (!app || !app->web) return S_OK;
        if (FAILED(hr) || !environment) {
          unavailable(*app, hresult_text(hr));
        } else {
          environment_ready(app, environment);
        }
        return S_OK;
      });
  // The answer comes through the loop; until then the web host stays with the application.
  auto started = start_webview2_environment(user_data_folder(app->context), done.get());
  // A start that fails outright goes through unavailable, which gives the single warning for the
  // run.
  if (!started) {
    unavailable(*app, started.error().message());
    return;
  }
  // The module handle is kept for the whole run; stop_web_views does not free it.
  app->web->runtime = *started;
}

void attach_web_view(AppHandle::Impl& app, const std::shared_ptr<Window::Impl>& window) {
  if (!app.web || !window->hwnd) return;
  // Every window gets a slot, even without a runtime. The rest of this file checks for a
  // controller or a view before using it.
  window->web = std::make_unique<WebViewSlot>();
  switch (app.web->state) {
    case WebViewHost::State::Loading: app.web->waiting.push_back(window); break;
    case WebViewHost::State::Ready: create_controller(app.shared_from_this(), window); break;
    case WebViewHost::State::Unavailable: break;
  }
}

void resize_web_view(Window::Impl& window) {
  if (!window.web || !window.web->controller || !window.hwnd) return;
  RECT client{};
  GetClientRect(window.hwnd, &client);
  // Bounds are in the host window's client coordinates, so the view fills the whole client area.
  window.web->controller->put_Bounds(client);
}

void move_web_view(Window::Impl& window) {
  // Tells the runtime that the host window moved, so its own popups stay placed with the window.
  if (window.web && window.web->controller) window.web->controller->NotifyParentWindowPositionChanged();
}

void sync_web_view_visibility(Window::Impl& window) {
  if (!window.web || !window.web->controller || !window.hwnd) return;
  // A hidden or minimised view stops drawing, and one made while its window was hidden draws
  // once it is shown.
  const bool shown = IsWindowVisible(window.hwnd) && !IsIconic(window.hwnd);
  if (window.web->shown == shown) return;
  window.web->shown = shown;
  // The runtime may activate the host of a view it shows: new windows of its own refuse it first.
  if (shown && !window.definition.focus) refuse_activation(window.hwnd);
  window.web->controller->put_IsVisible(shown ? TRUE : FALSE);
}

void focus_web_view(Window::Impl& window) {
  // Windows defined without focus never hand the focus to the page.
  if (window.definition.focus && window.web && window.web->controller) {
    window.web->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
}

void evaluate(Window::Impl& window, const std::string& script) {
  if (!window.web || !window.web->view) return;
  const std::wstring text = windows::to_utf16(script);
  // No completion handler is given, so the script's result and errors are never seen. A window
  // without a view skips the script.
  window.web->view->ExecuteScript(text.c_str(), nullptr);
}

void close_web_view(Window::Impl& window) {
  if (!window.web) return;
  // The view is released before the controller is closed. Resetting the slot afterwards makes
  // every later call on this window return early.
  window.web->view.reset();
  if (window.web->controller) window.web->controller->Close();
  window.web->controller.reset();
  window.web.reset();
}

void stop_web_views(AppHandle::Impl& app) {
  if (!app.web) return;
  // Windows still waiting are dropped, and the controllers of open windows are left to
  // close_web_view.
  app.web->waiting.clear();
  app.web->environment.reset();
  // The runtime stays loaded: it may still call into its module while the process ends.
}

}  // namespace detail

// Defined here, where WebViewHost and WebViewSlot are complete, so the unique_ptr members holding
// them can be created and destroyed.
AppHandle::Impl::Impl() = default;
AppHandle::Impl::~Impl() = default;
Window::Impl::Impl() = default;
Window::Impl::~Impl() = default;

}  // namespace murla::shell
