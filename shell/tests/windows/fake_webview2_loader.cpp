// A stand-in for WebView2Loader.dll, for the web view's paths that a machine without the runtime
// can reach: MURLA_FAKE_WEBVIEW2 chooses what it does.
//   "refuse"         the entry point fails at once, as the real loader does without a runtime
//   "fail-later"     it accepts, then reports the failure through the completion handler
//   "no-controller"  it makes an environment whose web views all fail to be made
// Answers come through the caller's message loop (a thread timer), as the runtime's do.
#include <windows.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <string>

#include "windows/webview2.hpp"

using namespace murla::shell::webview2;

namespace {

std::string mode() {
  char buffer[64] = {};
  GetEnvironmentVariableA("MURLA_FAKE_WEBVIEW2", buffer, sizeof(buffer));
  return buffer;
}

std::deque<std::function<void()>> pending;  // the loop thread's only

// Runs `fn` on a later turn of the calling thread's message loop.
void later(std::function<void()> fn) {
  pending.push_back(std::move(fn));
  SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    if (pending.empty()) return;
    auto next = std::move(pending.front());
    pending.pop_front();
    next();
  });
}

class FakeEnvironment final : public ICoreWebView2Environment {
public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) {
      std::fprintf(stderr, "fake loader: environment released\n");
      delete this;
    }
    return left;
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (!IsWindow(parent)) return E_INVALIDARG;
    handler->AddRef();
    later([handler] {
      handler->Invoke(E_ACCESSDENIED, nullptr);
      handler->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream*, int, LPCWSTR, LPCWSTR,
                                                      ICoreWebView2WebResourceResponse**) override {
    return E_NOTIMPL;
  }

private:
  ULONG refs_ = 1;
};

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR user_data_folder, IUnknown*, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  std::fprintf(stderr, "fake loader: profile %ls\n", user_data_folder ? user_data_folder : L"(none)");
  // The runtime may ask the handler for its interface; it must say yes.
  void* same = nullptr;
  if (FAILED(handler->QueryInterface(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, &same))) {
    std::fprintf(stderr, "fake loader: the handler denies its interface\n");
    return E_NOINTERFACE;
  }
  static_cast<IUnknown*>(same)->Release();
  const std::string m = mode();
  if (m == "refuse") return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  handler->AddRef();
  if (m == "fail-later") {
    later([handler] {
      handler->Invoke(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
      handler->Release();
    });
  } else {
    later([handler] {
      auto* environment = new FakeEnvironment();
      handler->Invoke(S_OK, environment);
      environment->Release();
      handler->Release();
    });
  }
  return S_OK;
}
