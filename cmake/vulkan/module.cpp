// The entry points of murla-vulkan: ggml's backend registration (what ggml_backend_load looks
// for) and the module's own log, which the program routes into its log. The module carries its
// own copy of ggml-base, so its log callback is set here, apart from the program's.
#include <ggml-backend.h>
#include <ggml-vulkan.h>
#include <ggml.h>

#if defined(_WIN32)
#define MURLA_MODULE_API extern "C" __declspec(dllexport)
#else
#define MURLA_MODULE_API extern "C" __attribute__((visibility("default")))
#endif

MURLA_MODULE_API ggml_backend_reg_t ggml_backend_init(void) { return ggml_backend_vk_reg(); }

MURLA_MODULE_API void murla_vulkan_log_set(ggml_log_callback callback, void* user_data) {
  ggml_log_set(callback, user_data);
}
