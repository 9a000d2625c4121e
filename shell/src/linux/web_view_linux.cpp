// Web views on WebKitGTK: the embedded assets under our scheme, the page script, requests from
// the pages and where a page may go.
#include <chrono>

#include <libsoup/soup.h>

#include "invoke_impl.hpp"
#include "linux/backend.hpp"
#include "murla/core/log.hpp"
#include "page_request.hpp"
#include "page_rules.hpp"

namespace murla::shell::detail {
namespace {

constexpr const char* REQUEST_CHANNEL = "murla";
constexpr const char* OPEN_URL_CHANNEL = "murlaOpenUrl";

auto logger() { return log::get("murla_shell::webview"); }

void respond(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
             std::string_view content_type) {
  const auto size = static_cast<gint64>(body.size());
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  const std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // Also as a header, so the page's fetch() sees it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(CONTENT_SECURITY_POLICY).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto app = from_weak<AppHandle::Impl>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string> bytes;
  if (app && uri && path && is_own_page_uri(uri)) bytes = asset_bytes(app->context.assets, path);
  if (!bytes) {
    logger()->debug("no asset for {}", uri ? uri : "");
    respond(request, 404, "Not Found", "not found", "text/plain");
    return;
  }
  respond(request, 200, "OK", std::move(*bytes), content_type_for(path));
}

bool page_is_ours(const Window::Impl& window) {
  const char* uri = window.view ? webkit_web_view_get_uri(window.view) : nullptr;
  return uri && is_own_page_uri(uri);
}

void reply_now(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, std::string_view payload) {
  const std::string text = reply_text(ok, payload);
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// The answer's way back: on the loop thread at once, from elsewhere through the loop. A reply
// whose loop has ended is dropped with the page.
std::function<void(bool, std::string)> make_delivery(const std::shared_ptr<AppHandle::Impl>& app,
                                                     WebKitScriptMessageReply* reply, JSCContext* context) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  return [weak = std::weak_ptr<AppHandle::Impl>(app), reply, context](bool ok, std::string payload) {
    auto send = [reply, context, ok, payload = std::move(payload)] {
      reply_now(reply, context, ok, payload);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    auto app = weak.lock();
    if (!app) return;
    if (app->dispatcher->on_loop_thread()) {
      send();
    } else {
      (void)app->dispatcher->post(std::move(send));
    }
  };
}

gboolean on_request(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto window = from_weak<Window::Impl>(data);
  auto app = window ? window->app.lock() : nullptr;
  JSCContext* context = jsc_value_get_context(message);
  if (!window || !app) {
    reply_now(reply, context, false, "the window is gone");
    return TRUE;
  }
  if (!page_is_ours(*window)) {
    const char* uri = window->view ? webkit_web_view_get_uri(window->view) : nullptr;
    logger()->warn("refused a request from {} in window {}", uri ? uri : "an unknown page", window->label);
    reply_now(reply, context, false, "request refused: the page is not one of the program's own");
    return TRUE;
  }
  std::string text;
  if (jsc_value_is_string(message)) {
    char* chars = jsc_value_to_string(message);
    text = chars ? chars : "";
    g_free(chars);
  }
  auto request = read_page_request(text);
  if (!request) {
    reply_now(reply, context, false, request.error());
    return TRUE;
  }
  const std::string command = request->command;

  auto impl = std::make_shared<Invoke::Impl>();
  impl->command = command;
  impl->window_label = window->label;
  impl->args = std::move(request->args);
  impl->app = app;
  impl->deliver = make_delivery(app, reply, context);
  bool known = false;
  try {
    known = app->invoke && app->invoke(Invoke(impl));
  } catch (const std::exception& e) {
    // Thrown into WebKit's C frames it would end the program; the page gets the text instead.
    logger()->error("command {} failed: {}", command, e.what());
    impl->answer(false, fmt::format("command {} failed: {}", command, e.what()));
    return TRUE;
  }
  if (!known) impl->answer(false, unknown_command(command).message());
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto window = from_weak<Window::Impl>(data);
  const char* uri = webkit_web_view_get_uri(view);
  logger()->debug("page loaded in {}: {}", window ? window->label : std::string("?"), uri ? uri : "");
}

// A page whose web process keeps ending (one that crashes it on every load) is reloaded at most
// this often within a minute, then left blank.
constexpr std::size_t MAX_RELOADS = 3;
constexpr auto RELOAD_SPAN = std::chrono::minutes(1);

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was ended on request";
  }
  return "for an unknown reason";
}

// A web process that ends (both windows share one) leaves its pages blank and deaf to events;
// each page is loaded again, into a new process.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto window = from_weak<Window::Impl>(data);
  if (!window || window->view != view) return;
  auto app = window->app.lock();
  if (!app || app->exit_requested.load()) return;
  const auto now = std::chrono::steady_clock::now();
  auto& reloads = window->reloads;
  std::erase_if(reloads, [&](auto at) { return now - at >= RELOAD_SPAN; });
  if (reloads.size() >= MAX_RELOADS) {
    logger()->error("the web process of window {} ended {} times within a minute; its page is not reloaded again",
                    window->label, reloads.size() + 1);
    return;
  }
  reloads.push_back(now);
  logger()->warn("the web process of window {} ended ({}); reloading its page", window->label,
                 termination_text(reason));
  // The program's own page, whatever the view showed when its process ended.
  webkit_web_view_load_uri(view, page_uri(window->definition.page).c_str());
}

void on_open_url(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto window = from_weak<Window::Impl>(data);
  if (!window || !page_is_ours(*window)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* url = jsc_value_to_string(value);
  open_url_from_page(url ? url : "");
  g_free(url);
}

bool navigation_allowed(std::string_view uri) {
  // about:blank and about:srcdoc frames take the origin of the page that made them.
  return is_own_page_uri(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && navigation_allowed(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        logger()->info("refused to navigate to {}", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // Pages open no windows of their own; links for the browser go through the URL opener.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

WebKitWebContext* make_web_context(const std::shared_ptr<AppHandle::Impl>& app) {
  // Ephemeral: the pages keep nothing on disk; the program's state lives behind its commands.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(
      context, std::string(ASSET_SCHEME).c_str(), serve_asset, new std::weak_ptr<AppHandle::Impl>(app),
      [](gpointer data) { delete static_cast<std::weak_ptr<AppHandle::Impl>*>(data); });
  return context;
}

WebKitWebView* make_web_view(const std::shared_ptr<AppHandle::Impl>& app, const std::shared_ptr<Window::Impl>& window) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script_text = page_script(window->label, app->url_opener);
  WebKitUserScript* script =
      webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // Connected before registering, so no message arrives unseen.
  connect_weak(content, fmt::format("script-message-with-reply-received::{}", REQUEST_CHANNEL).c_str(),
               G_CALLBACK(on_request), window);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, REQUEST_CHANNEL, nullptr);
  if (app->url_opener) {
    connect_weak(content, fmt::format("script-message-received::{}", OPEN_URL_CHANNEL).c_str(),
                 G_CALLBACK(on_open_url), window);
    webkit_user_content_manager_register_script_message_handler(content, OPEN_URL_CHANNEL);
  }

  // Every page after the first shares its web process (and with it the context and the
  // settings): one process holds both windows' pages instead of one each (~70 MiB apiece), and
  // the second page skips a process start. The settings are whole before the first view exists:
  // changed on a shared settings object later, the pages never load.
  if (!app->web_settings) {
    app->web_settings = webkit_settings_new();
    // Drawn on the CPU: small pages need no GPU compositing, and without it a view loaded while
    // hidden paints within a few frames of its first show (with it: ~0.6 s under Xvfb, and the
    // DMA-BUF renderer shows blank windows on some drivers).
    webkit_settings_set_hardware_acceleration_policy(app->web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  auto* view = WEBKIT_WEB_VIEW(
      app->process_view
          ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", app->process_view, "user-content-manager", content,
                         nullptr)
          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->web_context, "user-content-manager", content,
                         "settings", app->web_settings, nullptr));
  g_object_unref(content);
  if (!app->process_view) app->process_view = view;
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  connect_weak(view, "load-changed", G_CALLBACK(on_load_changed), window);
  connect_weak(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), window);
  if (window->definition.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  return view;
}

void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace murla::shell::detail
