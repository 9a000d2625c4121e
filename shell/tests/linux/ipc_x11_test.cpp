// Pages in real web views: commands, the framework's errors, events, and what a page may not do.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "linux/test_app.hpp"
#include "loopback_server.hpp"
#include "murla/core/fs.hpp"
#include "murla/core/log.hpp"
#include "page_rules.hpp"

namespace murla::shell {
namespace {

using namespace testing;
// Compared without regard to key order: pages and the program each keep their own.
using Value = nlohmann::json;

// Falls back to a fixed text when the page gives no address, so a comparison inside eventually()
// or EXPECT_EQ reads a string instead of an empty optional and simply fails.
std::string uri_of(const Window& window) { return page_uri(window).value_or("(no answer)"); }

// Goes through compact text and back into nlohmann::json, whose objects keep their keys sorted, so
// two answers with the same members compare equal whatever order their keys were written in.
Value unordered(const json::Value& v) { return Value::parse(json::compact(v)); }

// The web processes this process started.
std::vector<pid_t> web_process_ids() {
  // The parent field of /proc/<pid>/stat holds the parent's pid as decimal text, so this process's
  // pid is compared as text too.
  const std::string me = std::to_string(::getpid());
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only all-digit names under /proc are processes; entries such as "self" or "sys" are skipped
    // here.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto open = text.find('('), close = text.rfind(')');
    // A process can end between listing and reading; its stat then reads as empty text, neither
    // bracket is found, and it is skipped.
    if (open == std::string::npos || close == std::string::npos) continue;
    // The name in brackets may itself hold spaces or brackets, so the last ')' ends it, and close
    // + 2 skips that bracket and the space after it. For "812 (WebKitWebProces) S 700 …" the
    // stream starts at "S 700".
    std::istringstream rest(text.substr(close + 2));
    std::string state, parent;
    // The kernel keeps at most 15 characters of a process name, so the name is matched by prefix.
    // A web process counts only if this process is its parent and it has not yet become a zombie.
    rest >> state >> parent;
    // A killed process stays as a zombie until WebKit reaps it.
    if (parent == me && state != "Z" && text.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

std::size_t web_processes() { return web_process_ids().size(); }

// Kills every web process of this process, as a crash would end it.
std::size_t kill_web_processes() {
  // SIGKILL cannot be caught, so each process ends at once, as a crash would. The count returned
  // lets a test check how many web processes were running.
  const auto pids = web_process_ids();
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  return pids.size();
}

// Unlike page(), this records no test failure when the call fails, so it can be polled inside
// eventually() until the page reaches the expected state.
bool page_is(const Window& window, const std::string& body, const Value& expected) {
  auto result = page_call(window, body);
  return result && unordered(*result) == expected;
}

// A failed call records a non-fatal failure that shows the script and the error text, then returns
// a null value so the caller's own comparison also fails instead of reading an empty result.
Value page(const Window& window, const std::string& body) {
  auto result = page_call(window, body);
  EXPECT_TRUE(result.has_value()) << body << ": " << (result ? "" : result.error().message());
  return result ? unordered(*result) : Value();
}

// Both windows start hidden and load index.html from the program's own scheme. Their page_ready
// reports, the status and content type of fetched assets, and the UTF-8 text of the page are
// checked.
TEST(PagesX11, LoadFromTheAssetsInHiddenWindows) {
  TestApp t;
  t.run([&](const AppHandle& app) {
    t.wait_pages({"main", "overlay"});
    for (const std::string label : {"main", "overlay"}) {
      // The first page_ready recorded for this label; at() throws rather than reading past the end
      // if none was recorded.
      auto ready = unordered(t.recorder.calls("page_ready", label).at(0));
      EXPECT_EQ(ready["label"], label);
      EXPECT_EQ(ready["greeting"], "hei");  // a module importing a module
      EXPECT_EQ(ready["secure"], true);
      EXPECT_EQ(ready["uri"], "murla://localhost/index.html");
      EXPECT_EQ(app.get_window(label)->is_visible(), false);
    }
    // A computed colour reads back as "rgb(r, g, b)", which is why the expected value has that
    // exact form.
    EXPECT_EQ(t.recorder.calls("page_ready", "main").at(0)["color"], "rgb(1, 2, 3)");  // the style sheet applies
    auto main = *app.get_window("main");
    EXPECT_EQ(page(main, "const r = await fetch('/missing.js'); return r.status;"), 404);
    EXPECT_EQ(page(main, "const r = await fetch('/lib.js'); return r.headers.get('content-type');"),
              "text/javascript");
    EXPECT_EQ(page(main, "const r = await fetch('/index.html'); return (await r.text()).includes('æøå');"), true);
    // Whatever the pages received at startup must not remain as a global that page scripts can
    // read.
    EXPECT_EQ(page(main, "return typeof window.__murlaBridgeConfig;"), "undefined");
    // Both pages live in one web process.
    EXPECT_EQ(web_processes(), 1u);
  });
}

// A page knows whether its window is shown, so it can stop its timers while hidden.
TEST(PagesX11, PagesKnowWhetherTheirWindowIsShown) {
  TestApp t;
  t.run([&](const AppHandle& app) {
    t.wait_pages({"main", "overlay"});
    auto main = *app.get_window("main");
    auto overlay = *app.get_window("overlay");
    const std::string state = "return document.visibilityState;";
    EXPECT_EQ(page(main, state), "hidden");
    EXPECT_EQ(page(overlay, state), "hidden");
    ASSERT_TRUE(main.show());
    // The change reaches the page asynchronously, so the state is polled. The overlay then staying
    // hidden shows that visibility follows each window on its own.
    EXPECT_TRUE(eventually([&] { return page_is(main, state, "visible"); }));
    EXPECT_EQ(page(overlay, state), "hidden");
    ASSERT_TRUE(main.hide());
    EXPECT_TRUE(eventually([&] { return page_is(main, state, "hidden"); }));
  });
}

// Arguments keep their JSON types (text with quotes and non-ASCII letters, fractions, null in a
// list, an empty object), and a call without arguments echoes an empty object. In the burst of 300
// calls, indices 0, 3, 6 … go to 'later' and all others to 'echo' with {i}, so each result is
// checked against its own index.
TEST(PagesX11, CommandRoundTrips) {
  TestApp t;
  t.run([&](const AppHandle& app) {
    t.wait_pages({"main", "overlay"});
    auto main = *app.get_window("main");
    auto overlay = *app.get_window("overlay");
    EXPECT_EQ(page(main, "return await murla.invoke('echo', {text: 'æøå \"q\"', n: 1.5, list: [1, null], o: {}});"),
              Value::parse(R"({"text":"æøå \"q\"","n":1.5,"list":[1,null],"o":{}})"));
    EXPECT_EQ(page(main, "return await murla.invoke('echo');"), Value::object());
    EXPECT_EQ(page(main, "return await murla.invoke('add', {a: 2, b: 0.5});"), 2.5);
    EXPECT_EQ(page(main, "return await murla.invoke('later');"), Value::parse(R"({"later":true})"));
    EXPECT_EQ(page(main, "return await murla.invoke('raw');"), Value::parse(R"([1,2.5,"drei"])"));
    EXPECT_EQ(page(overlay, "return [murla.label, await murla.invoke('echo', {from: murla.label})];"),
              Value::parse(R"(["overlay",{"from":"overlay"}])"));
    // Many requests in flight at once, answered in any order.
    EXPECT_EQ(page(main, R"(
      const all = [];
      for (let i = 0; i < 300; i++) all.push(murla.invoke(i % 3 ? 'echo' : 'later', {i}));
      const results = await Promise.all(all);
      return results.every((r, i) => (i % 3 ? r.i === i : r.later === true));)"),
              true);
  });
}

// Each rejection is a plain string, not an Error. The .then() turns both outcomes into an object,
// so a call that wrongly resolves fails the comparison and shows what it resolved with.
TEST(PagesX11, FrameworkErrorsRejectWithTheirTexts) {
  TestApp t;
  t.run([&](const AppHandle& app) {
    t.wait_pages({"main"});
    auto main = *app.get_window("main");
    const std::pair<std::string, std::string> cases[] = {
        {"murla.invoke('no_such_command')", "command no_such_command not found"},
        {"murla.invoke('add', {a: 1})", "invalid args `b` for command `add`: command add missing required key b"},
        {"murla.invoke('add', {a: 'x', b: 2})",
         "invalid args `a` for command `add`: invalid type: string, expected a number"},
        {"murla.invoke('needs_state')",
         "state not registered for command `needs_state`: the program's state is not set up yet"},
        {"murla.invoke('echo', 5)", "invalid args `args` for command `echo`: expected an object of named arguments"},
        {"murla.invoke('drop')", "command drop was dropped without an answer"},
    };
    // The suffix appended here turns each promise into {type, text} or {resolved}, so a single
    // comparison covers both outcomes.
    for (const auto& [call, text] : cases) {
      EXPECT_EQ(page(main, "return await " + call + ".then((r) => ({resolved: r}), (e) => ({type: typeof e, text: e}));"),
                (Value{{"type", "string"}, {"text", text}}))
          << call;
    }
    // State registered while the program is already running is seen by the next call: needs_state
    // now answers with the managed string.
    app.manage(std::make_shared<std::string>("registered"));
    EXPECT_EQ(page(main, "return await murla.invoke('needs_state');"), "registered");
  });
}

// Every emitted event reaches both pages, in the order it was emitted. Removing one of two
// listeners silences only that one, and payloads that are not JSON are dropped.
TEST(PagesX11, EventsReachEveryPage) {
  TestApp t;
  t.run([&](const AppHandle& app) {
    t.wait_pages({"main", "overlay"});
    // From another thread and from the loop thread.
    ASSERT_TRUE(app.emit("ping", R"({"kind":"downloading","progress":1.0,"file":"æ.bin"})"));
    // An ASSERT inside this lambda returns only from the lambda; the outer ASSERT checks that the
    // loop accepted the job.
    ASSERT_TRUE(app.run_on_loop([&] { ASSERT_TRUE(app.emit("ping", R"({"n":2})")); }));
    for (const std::string label : {"main", "overlay"}) {
      // Waits until two test_event calls have been recorded for this page; events[0] must be the
      // payload emitted first.
      auto events = t.recorder.wait_for("test_event", 2, label);
      ASSERT_EQ(events.size(), 2u) << label;
      EXPECT_EQ(unordered(events[0]["payload"]), Value::parse(R"({"kind":"downloading","progress":1.0,"file":"æ.bin"})"));
      EXPECT_EQ(unordered(events[1]["payload"]), Value::parse(R"({"n":2})"));
    }
    // Unlistening one of two listeners; a payload that is no JSON reaches nobody.
    auto main = *app.get_window("main");
    // Both listeners wait on 'tick'. Calling the function returned by the first listen() removes
    // only that listener.
    EXPECT_EQ(page(main, R"(
      window.__a = 0; window.__b = 0;
      const stop = await murla.listen('tick', () => window.__a++);
      await murla.listen('tick', () => window.__b++);
      stop();
      return true;)"),
              true);
    // Of the three payloads, only "null" is JSON. The second is written to end a call expression
    // and run a statement if it were ever pasted into script.
    ASSERT_TRUE(app.emit("tick", "not json"));
    ASSERT_TRUE(app.emit("tick", "1); window.__ran = true; (1"));
    ASSERT_TRUE(app.emit("tick", "null"));
    // A count of exactly 1 shows that the two payloads that are not JSON reached no listener, and
    // that "null" reached the one still listening.
    EXPECT_TRUE(eventually([&] { return page_is(main, "return window.__b;", 1); }));
    EXPECT_EQ(page(main, "return window.__a;"), 0);
    // A payload is data, never script, and arrives as sent: quotes, a line separator (raw and
    // escaped), and a byte that is no UTF-8, which becomes U+FFFD.
    ASSERT_TRUE(app.emit("ping", "\"</script>\\\"); window.__ran = true; //\\u2028\xe2\x80\xa8 \xff\""));
    // The odd payload is the third test_event on each page, so it is read at index 2.
    for (const std::string label : {"main", "overlay"}) {
      auto events = t.recorder.wait_for("test_event", 3, label);
      ASSERT_EQ(events.size(), 3u) << label;
      EXPECT_EQ(events[2]["payload"], "</script>\"); window.__ran = true; //\u2028\u2028 \ufffd") << label;
    }
    // None of the payloads that were built to run script set the flag on the page.
    EXPECT_EQ(page(main, "return typeof window.__ran;"), "undefined");
  });
}

// A crashed web process takes both pages with it; they come back, answer commands and get
// events again. A page whose process keeps ending is left alone after a few reloads.
TEST(PagesX11, PagesComeBackAfterTheirWebProcessIsKilled) {
  // Created before the app so that the warnings logged by the crash handling are captured.
  log::Capture capture;
  TestApp t;
  t.run([&](const AppHandle& app) {
    t.wait_pages({"main", "overlay"});
    auto main = *app.get_window("main");
    auto overlay = *app.get_window("overlay");
    // Exactly one process is killed because both pages share it.
    ASSERT_EQ(kill_web_processes(), 1u);
    for (const std::string label : {"main", "overlay"}) {
      // A second page_ready for each label means its page was loaded again after the crash.
      ASSERT_EQ(t.recorder.wait_for("page_ready", 2, label).size(), 2u) << "the page of " << label << " did not come back";
      EXPECT_TRUE(capture.contains(spdlog::level::warn, "murla_shell::webview",
                                   "the web process of window " + label + " ended (it crashed); reloading its page"))
          << label;
    }
    // The reloaded pages again share a single new web process.
    EXPECT_EQ(web_processes(), 1u);  // still one for both
    EXPECT_EQ(page(main, "return await murla.invoke('echo', {after: 'crash'});"), Value::parse(R"({"after":"crash"})"));
    EXPECT_EQ(page(overlay, "return murla.label;"), "overlay");
    ASSERT_TRUE(app.emit("ping", R"({"n":1})"));
    for (const std::string label : {"main", "overlay"}) {
      auto events = t.recorder.wait_for("test_event", 1, label);
      ASSERT_EQ(events.size(), 1u) << label;
      EXPECT_EQ(unordered(events[0]["payload"]), Value::parse(R"({"n":1})"));
    }

    // Two more crashes are still mended; the next one within the minute is not.
    for (std::size_t loads = 3; loads <= 4; ++loads) {
      // At least one process must be found to kill. The page_ready count then rises to `loads`:
      // the first crash brought it to 2, this loop to 3 and 4.
      ASSERT_GE(kill_web_processes(), 1u);
      for (const std::string label : {"main", "overlay"}) {
        ASSERT_EQ(t.recorder.wait_for("page_ready", loads, label).size(), loads) << label;
      }
    }
    // The fourth crash within the minute; the log line counts 4 ends, and neither page is loaded
    // again.
    ASSERT_GE(kill_web_processes(), 1u);
    for (const std::string label : {"main", "overlay"}) {
      EXPECT_TRUE(eventually([&] {
        return capture.contains(spdlog::level::err, "murla_shell::webview",
                                "the web process of window " + label +
                                    " ended 4 times within a minute; its page is not reloaded again");
      })) << label;
    }
    // With no page reloaded, no web process is left running.
    EXPECT_TRUE(eventually([] { return web_processes() == 0; }));
    // The initial load plus three reloads.
    EXPECT_EQ(t.recorder.calls("page_ready", "main").size(), 4u);
  });
}

// A page loaded from somewhere other than the program's own scheme may not run commands, whether
// it talks to the message channel directly or through the murla object.
TEST(PagesX11, RequestsFromAPageNotOursAreRefused) {
  TestApp t;
  std::atomic<int> handled{0};
  // Only the foreign page's own request counts: the other window's page reports itself meanwhile.
  t.extra_commands = [&](const Invoke& invoke) {
    // Counts every echo command that reaches the program, so a refused request shows up as an
    // unchanged count.
    if (invoke.command() == "echo") ++handled;
    return false;
  };
  t.run([&](const AppHandle& app) {
    t.wait_pages({"main"});
    auto main = *app.get_window("main");
    // Taken only after the pages are ready, so echo calls made during startup are not counted.
    const int before = handled.load();
    // An empty base address makes the page's address about:blank, not the program's own scheme.
    ASSERT_TRUE(load_html(main, "<!doctype html><body>not ours</body>", ""));
    ASSERT_TRUE(eventually([&] { return uri_of(main) == "about:blank"; }));
    // Once the foreign body is shown, its raw channel reply is a string whose first character is
    // 0, followed by the refusal text, in the same form as the error replies in the
    // oversized-request test.
    ASSERT_TRUE(eventually([&] { return page_is(main, "return document.body.textContent;", "not ours"); }));
    // The message channel itself, as any script in such a page could use it.
    EXPECT_EQ(page(main, R"(
      const reply = await window.webkit.messageHandlers.murla.postMessage(JSON.stringify({command: 'echo', args: {}}));
      return String(reply);)"),
              "0request refused: the page is not one of the program's own");
    // The murla object may not exist in a foreign page; the invoke path is checked only where it
    // does.
    if (page(main, "return typeof window.murla;") == "object") {
      EXPECT_EQ(page(main, "return await murla.invoke('echo').catch((e) => 'refused: ' + e);"),
                "refused: request refused: the page is not one of the program's own");
    }
    // No echo reached any command handler while the foreign page was loaded.
    EXPECT_EQ(handled.load(), before);
  });
}

// Navigating away by location.href to a loopback server, a data: address or a file: address leaves
// the page where it is, as does loading HTML with a remote base, opening a popup or embedding a
// remote frame. Only reloading the program's own page is allowed.
TEST(PagesX11, NavigationAwayIsRefused) {
  // A real server on the loopback address: a refused navigation never asks it for anything.
  murla::testing::LoopbackServer server;
  std::atomic<int> requests{0};
  // Every request reaching the server is counted, so a navigation that was allowed, even for a
  // moment, would show up in the count.
  server.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("<!doctype html><body>remote</body>", "text/html");
  });
  server.start();
  TestApp t;
  t.run([&](const AppHandle& app) {
    t.wait_pages({"main"});
    auto main = *app.get_window("main");
    const std::string ours = "murla://localhost/index.html";
    for (const std::string& target : {server.url("/elsewhere"), std::string("data:text/html,<b>x</b>"),
                                     std::string("file:///etc/hostname")}) {
      // json::quote turns the target into a quoted string that is also a valid JavaScript literal.
      EXPECT_EQ(page(main, "location.href = " + json::quote(target) + "; return true;"), true);
      // A refused navigation raises no event to wait for, so the test gives it a fixed time before
      // checking that the page stayed.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(uri_of(main), ours) << target;
      // The label still answering proves the page and its bridge are the original ones, not a
      // reloaded copy.
      EXPECT_EQ(page(main, "return murla.label;"), "main") << target;
    }
    // A load from outside the page is refused the same way.
    ASSERT_TRUE(load_html(main, "<body>remote</body>", server.url("/")));
    // Same fixed wait as above, for the load that carries the server's address as its base.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(uri_of(main), ours);
    // No windows of the page's own, and no frames from elsewhere.
    EXPECT_EQ(page(main, "return window.open(" + json::quote(server.url("/popup")) + ") === null;"), true);
    // Only main and overlay exist; window.open created no third window.
    EXPECT_EQ(app.windows().size(), 2u);
    // The page waits 300 ms itself, giving the frame time to issue a request if it were going to.
    EXPECT_EQ(page(main, R"(
      const frame = document.createElement('iframe');
      frame.src = )" + json::quote(server.url("/frame")) + R"(;
      document.body.appendChild(frame);
      await new Promise((r) => setTimeout(r, 300));
      return true;)"),
              true);
    // Checked after every attempt above, so none of them asked the server for anything.
    EXPECT_EQ(requests.load(), 0);
    // A reload of our own page stays ours and is allowed.
    EXPECT_EQ(page(main, "location.reload(); return true;"), true);
    // A second page_ready shows that the reload completed.
    EXPECT_EQ(t.recorder.wait_for("page_ready", 2, "main").size(), 2u);
  });
  // Stopped after run() returns, once the app and its pages are gone.
  server.stop();
}

// Every served file, the 404 answer included, carries the exact policy header. Then fetch, image,
// beacon, WebSocket, iframe and form post to a server that allows any origin are all blocked, and
// the server records no request.
TEST(PagesX11, EveryFileCarriesTheContentPolicyAndNothingLeavesThePage) {
  // Another program on the loopback address that would let any page read its answers.
  murla::testing::LoopbackServer server;
  std::atomic<int> requests{0};
  const auto answer = [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    // The server allows any origin, so only the page's content policy can stop a fetch from
    // reading "the answer".
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("the answer", "text/plain");
  };
  server.server().Get(".*", answer);
  server.server().Post(".*", answer);
  server.start();
  TestApp t;
  t.run([&](const AppHandle& app) {
    t.wait_pages({"main"});
    auto main = *app.get_window("main");
    for (const std::string path : {"/index.html", "/app.js", "/lib.js", "/style.css", "/missing.js"}) {
      EXPECT_EQ(page(main, "const r = await fetch(" + json::quote(path) +
                               "); return r.headers.get('content-security-policy');"),
                std::string(detail::CONTENT_SECURITY_POLICY))
          << path;
    }
    // fetch, sendBeacon and WebSocket all fall under connect-src, so the Set leaves a single entry
    // for them; the list is sorted so the comparison does not depend on the order in which
    // violations fire.
    const Value sent = page(main, R"(
      const url = )" + json::quote(server.url("")) + R"(;
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
      let fetched;
      try { fetched = await (await fetch(url + '/fetch')).text(); } catch (e) { fetched = 'refused'; }
      const image = new Image();
      image.src = url + '/image';
      document.body.appendChild(image);
      const beacon = navigator.sendBeacon(url + '/beacon', 'the history');
      try { new WebSocket(url.replace('http:', 'ws:') + '/socket'); } catch (e) {}
      const frame = document.createElement('iframe');
      frame.src = url + '/frame';
      document.body.appendChild(frame);
      const form = document.createElement('form');
      form.method = 'post';
      form.action = url + '/form';
      document.body.appendChild(form);
      form.submit();
      await new Promise((r) => setTimeout(r, 500));
      return {fetched, beacon, violations: [...new Set(violations)].sort()};)");
    // The fetch threw; had it reached the server, its text would be "the answer".
    EXPECT_EQ(sent["fetched"], "refused");
    EXPECT_EQ(sent["violations"], Value::parse(R"(["connect-src","form-action","frame-src","img-src"])")) << sent;
    // The form post did not navigate the page away.
    EXPECT_EQ(uri_of(main), "murla://localhost/index.html");
  });
  server.stop();
  // Read after stop(), so a request that arrived late would still have been counted.
  EXPECT_EQ(requests.load(), 0);
}

// Oversized requests sent straight into the message channel are refused with an error reply, and
// the next normal call is still answered.
TEST(PagesX11, DeepAndHugeRequestsAreAnsweredWithAnErrorAndTheProgramLivesOn) {
  TestApp t;
  t.run([&](const AppHandle& app) {
    t.wait_pages({"main"});
    auto main = *app.get_window("main");
    // Straight into the message channel, as any script of the page could send it.
    const auto post = [&](const std::string& text_expression) {
      return page(main, "return String(await window.webkit.messageHandlers.murla.postMessage(" + text_expression +
                            "));");
    };
    // 100000 nested brackets inside args are refused by the depth limit.
    EXPECT_EQ(post(R"('{"command":"echo","args":{"a":' + '['.repeat(100000) + ']'.repeat(100000) + '}}')"),
              "0invalid args `args` for command `echo`: nested deeper than 16 levels");
    // 4 << 20 is 4194304 characters, four times the 1048576-byte limit, so the whole request is
    // refused before its command is looked at.
    EXPECT_EQ(post(R"('{"command":"echo","args":{"a":"' + 'x'.repeat(4 << 20) + '"}}')"),
              "0invalid request: longer than 1048576 bytes");
    // Two levels of nesting are within the limit and come back unchanged.
    EXPECT_EQ(page(main, "return await murla.invoke('echo', {after: [[1]]});"), Value::parse(R"({"after":[[1]]})"));
  });
}

// The desktop's default handler for the URL opener: a desktop entry of the test's own that
// writes every address it is given to a file.
class UrlHandler {
public:
  // The directory name carries this process's pid, so test processes running side by side do not
  // share files.
  UrlHandler() {
    root_ = std::filesystem::temp_directory_path() / ("murla-url-handler-" + std::to_string(getpid()));
    std::filesystem::create_directories(root_ / "data/applications");
    std::filesystem::create_directories(root_ / "config");
    const auto script = root_ / "open.sh";
    // The script appends each address it gets as one line, so repeated opens pile up in opened.txt
    // until clear() removes it.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_path().string() << "'\n";
    // The script must be executable for the desktop entry to run it.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // %u hands the script one address as $1.
    std::ofstream(root_ / "data/applications/murla-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" << script.string() << " %u\n"
        << "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n";
    // Makes the test entry the default for http, https, mailto and tel, the same schemes named in
    // the entry's MimeType line.
    std::ofstream(root_ / "config/mimeapps.list")
        << "[Default Applications]\n"
        << "x-scheme-handler/http=murla-test-opener.desktop\nx-scheme-handler/https=murla-test-opener.desktop\n"
        << "x-scheme-handler/mailto=murla-test-opener.desktop\nx-scheme-handler/tel=murla-test-opener.desktop\n";
    // GLib reads these once per process: this runs before main().
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  // The error_code overload keeps the destructor from throwing if removal fails.
  ~UrlHandler() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path opened_path() const { return root_ / "opened.txt"; }
  // A file that does not exist yet is not an error here.
  void clear() const {
    std::error_code ec;
    std::filesystem::remove(opened_path(), ec);
  }
  // A multiset keeps duplicates, so an address opened twice counts twice. A missing file gives an
  // empty set.
  std::multiset<std::string> opened() const {
    std::multiset<std::string> out;
    std::ifstream in(opened_path());
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  }

private:
  std::filesystem::path root_;
};

// Both clear() and opened() are const, so the tests can use this const object.
const UrlHandler handler;

// A click that asks for a new window (target _blank, Ctrl or Shift) on a web, mail or phone link
// hands the address to the desktop's handler and cancels the page's navigation. Meta, Alt, middle
// clicks, clicks the page itself cancelled, and other schemes are not opened.
TEST(PagesX11, LinkClicksForANewWindowGoToTheDesktopsHandler) {
  handler.clear();
  TestApp t;
  t.builder.url_opener();
  t.run([&](const AppHandle& app) {
    t.wait_pages({"main"});
    auto main = *app.get_window("main");
    // The click is dispatched on a span inside the link, so the link must be found as the event
    // bubbles. The helper returns whether the click's default action was prevented.
    ASSERT_EQ(page(main, R"(
      window.__click = (href, target, init, prevent) => {
        const a = document.createElement('a');
        a.href = href;
        if (target) a.target = target;
        const inner = document.createElement('span');
        inner.textContent = 'link';
        a.appendChild(inner);
        if (prevent) a.addEventListener('click', (e) => e.preventDefault());
        document.body.appendChild(a);
        const event = new MouseEvent('click', Object.assign({bubbles: true, cancelable: true, composed: true, button: 0}, init));
        inner.dispatchEvent(event);
        a.remove();
        return event.defaultPrevented;
      };
      return true;)"),
              true);
    // opened says whether the address should reach the desktop's handler.
    struct Case {
      std::string href, target, init;
      bool prevent;
      bool opened;
    };
    // Five cases open their address; the other six must not.
    const Case cases[] = {
        {"https://example.org/blank", "_blank", "{}", false, true},
        {"https://example.org/ctrl", "", "{ctrlKey: true}", false, true},
        {"http://example.org/shift", "", "{shiftKey: true}", false, true},
        {"mailto:hei@example.org", "_blank", "{}", false, true},
        {"tel:+4712345678", "_blank", "{}", false, true},
        {"https://example.org/meta", "_blank", "{metaKey: true}", false, false},
        {"https://example.org/alt", "_blank", "{altKey: true}", false, false},
        {"https://example.org/middle", "_blank", "{button: 1}", false, false},
        {"https://example.org/cancelled", "_blank", "{}", true, false},
        {"file:///etc/hostname", "_blank", "{}", false, false},
        {"javascript:void(0)", "_blank", "{}", false, false},
    };
    std::multiset<std::string> expected;
    for (const auto& c : cases) {
      // When the page cancels the click itself, defaultPrevented is true whatever the program did.
      // Otherwise it equals whether the program opened the address.
      const std::string call = "return window.__click(" + json::quote(c.href) + ", " + json::quote(c.target) + ", " +
                               c.init + ", " + (c.prevent ? "true" : "false") + ");";
      // Ours cancels the page's navigation exactly when it opens the address itself.
      if (!c.prevent) EXPECT_EQ(page(main, call), c.opened) << c.href;
      else EXPECT_EQ(page(main, call), true) << c.href;
      if (c.opened) expected.insert(c.href);
    }
    // Waits until at least as many lines as expected have arrived (five here), then waits a little
    // longer so that extra opens would also show.
    EXPECT_TRUE(eventually([&] { return handler.opened().size() >= expected.size(); }));
    std::this_thread::sleep_for(300ms);  // nothing more arrives
    EXPECT_EQ(handler.opened(), expected);
    // No click navigated the page itself.
    EXPECT_EQ(uri_of(main), "murla://localhost/index.html");
  });
}

TEST(PagesX11, OpenUrlTakesOnlyWebMailAndPhoneAddresses) {
  handler.clear();
  for (std::string_view url : {"file:///etc/hostname", "javascript:alert(1)", "murla://localhost/index.html", "ftp://x/"}) {
    auto opened = open_url(url);
    ASSERT_FALSE(opened.has_value()) << url;
    EXPECT_EQ(opened.error().message(),
              fmt::format("refusing to open {}: only http, https, mailto and tel addresses are opened", url));
  }
  // An accepted address reaches the test's own handler asynchronously, so the file is polled.
  ASSERT_TRUE(open_url("https://example.org/direct"));
  EXPECT_TRUE(eventually([&] { return handler.opened().contains("https://example.org/direct"); }));
}

}  // namespace
}  // namespace murla::shell
