/*
 * Decides whether the speech model runs on a graphics card. When the build names a Vulkan module,
 * that module is loaded from the program's folder at most once per process. Its log is routed into
 * this program's log, and its backend is registered with ggml. choose_speech_device then starts
 * and frees the first GPU or integrated-GPU device to confirm it works, and returns its name, or
 * the processor together with a reason. log_speech_device reports that choice.
 */
#include "whisper/speech_device.hpp"

#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <fmt/format.h>
#include <ggml-backend.h>

#include "murla/core/log.hpp"
#include "whisper/library_log.hpp"
#include "whisper/model_file.hpp"

namespace murla::speech {

namespace {

constexpr const char* log_target = "murla_engine::whisper";

#ifdef MURLA_VULKAN_MODULE
namespace fs = std::filesystem;

using init_fn = ggml_backend_reg_t (*)();
using log_set_fn = void (*)(ggml_log_callback, void*);

// The Vulkan backend, registered with ggml, or why it is not.
struct VulkanBackend {
  // Null when loading failed, and then `problem` holds the reason shown in the log.
  ggml_backend_reg_t reg = nullptr;
  std::string problem;
};

#ifdef _WIN32
fs::path program_folder() {
  // n is the number of characters written, so resizing to it drops the unused zeros of the large
  // buffer.
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return fs::path(path).parent_path();
}

std::string last_error() {
  const DWORD code = GetLastError();
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = text ? text : "";
  LocalFree(text);
  // Trailing line breaks and spaces are stripped from the system text. The result reads "error
  // <code>: <text>", or just "error <code>" when the system gives no text.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return fmt::format("error {}{}{}", code, message.empty() ? "" : ": ", message);
}

// A missing vulkan-1.dll must not bring up the system's error box.
void* open_module(const fs::path& path, std::string& error) {
  const UINT old_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) error = last_error();
  // The previous error mode is restored whether or not the load succeeded.
  SetErrorMode(old_mode);
  return reinterpret_cast<void*>(module);
}

void* symbol(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}
#else
fs::path program_folder() {
  std::error_code ec;
  // On failure the returned path is empty, so the module path below becomes the bare file name.
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

void* open_module(const fs::path& path, std::string& error) {
  // RTLD_NOW makes unresolved dependencies fail here rather than at first use. RTLD_LOCAL keeps
  // the module's symbols reachable only through `symbol`.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* text = dlerror();
    error = text ? text : "unknown error";
  }
  return module;
}

void* symbol(void* module, const char* name) { return dlsym(module, name); }
#endif

// The module stays loaded for the life of the process: ggml keeps its devices.
VulkanBackend load_vulkan() {
  const fs::path path = program_folder() / MURLA_VULKAN_MODULE;
  const std::string shown = path_to_utf8(path).value_or(MURLA_VULKAN_MODULE);
  std::error_code ec;
  if (!fs::exists(path, ec)) return {nullptr, fmt::format("the Vulkan backend {} is missing", shown)};
  std::string error;
  void* module = open_module(path, error);
  if (!module) return {nullptr, fmt::format("the Vulkan backend could not be loaded ({})", error)};
  auto log_set = reinterpret_cast<log_set_fn>(symbol(module, "murla_vulkan_log_set"));
  auto init = reinterpret_cast<init_fn>(symbol(module, "ggml_backend_init"));
  // Both entry points must be present, so a library of the same name without them is rejected.
  if (!log_set || !init) return {nullptr, fmt::format("{} is not this program's Vulkan backend", shown)};
  // The log is routed before init runs, so whatever the backend logs while starting goes through
  // this program's log.
  log_set(ggml_log_forward(), ggml_log_target());
  ggml_backend_reg_t reg = init();
  if (!reg) return {nullptr, "no Vulkan driver could be started"};
  ggml_backend_register(reg);
  return {reg, {}};
}

const VulkanBackend& vulkan() {
  // A function-local static, so the first call loads the module and every later call, even a
  // concurrent one, gets the same result, including a remembered failure.
  static const VulkanBackend backend = load_vulkan();
  return backend;
}
#endif

}  // namespace

SpeechDevice choose_speech_device(bool use_gpu) {
  // An empty device means the processor with no reason given.
  if (!use_gpu) return {};
#ifndef MURLA_VULKAN_MODULE
  return {{}, "this build has no graphics card backend"};
#else
  const VulkanBackend& backend = vulkan();
  if (!backend.reg) return {{}, backend.problem};
  // whisper.cpp takes the first graphics card among all registered devices (`gpu_device` 0).
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    const auto type = ggml_backend_dev_type(dev);
    if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
    const std::string name = ggml_backend_dev_description(dev);
    // Starting the device checks that its driver really works. It is freed at once because only
    // the name is returned.
    ggml_backend_t started = ggml_backend_dev_init(dev, nullptr);
    // The first card found decides the outcome: if it cannot be started, no later card is tried.
    if (!started) return {{}, fmt::format("the Vulkan device {} could not be started", name)};
    ggml_backend_free(started);
    return {name, std::nullopt};
  }
  return {{}, "no usable Vulkan device was found"};
#endif
}

void log_speech_device(const SpeechDevice& device) {
  auto logger = log::get(log_target);
  if (device.on_gpu()) logger->info("speech model on {}", device.name);
  else if (device.fallback) logger->info("speech model on the processor: {}", *device.fallback);
  else logger->info("speech model on the processor");
}

}  // namespace murla::speech
