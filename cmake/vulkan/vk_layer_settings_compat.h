// vk::LayerSettingEXT, vk::LayerSettingTypeEXT and vk::LayerSettingsCreateInfoEXT for Vulkan headers
// older than 1.3.272, where VK_EXT_layer_settings is missing. Force-included into ggml-vulkan.cpp
// only, before the file's own includes; written from the registry's C structs, with the same
// layout, so a pointer to LayerSettingsCreateInfoEXT can stand in a pNext chain.
#pragma once

#include <vulkan/vulkan_core.h>

#ifndef VK_EXT_layer_settings

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vk {

enum class LayerSettingTypeEXT : std::int32_t {
  eBool32 = 0,
  eInt32 = 1,
  eInt64 = 2,
  eUint32 = 3,
  eUint64 = 4,
  eFloat32 = 5,
  eFloat64 = 6,
  eString = 7,
};

struct LayerSettingEXT {
  const char* pLayerName = nullptr;
  const char* pSettingName = nullptr;
  LayerSettingTypeEXT type = LayerSettingTypeEXT::eBool32;
  std::uint32_t valueCount = 0;
  const void* pValues = nullptr;
};

struct LayerSettingsCreateInfoEXT {
  VkStructureType sType = static_cast<VkStructureType>(1000496000);  // VK_STRUCTURE_TYPE_LAYER_SETTINGS_CREATE_INFO_EXT
  const void* pNext = nullptr;
  std::uint32_t settingCount = 0;
  const LayerSettingEXT* pSettings = nullptr;

  LayerSettingsCreateInfoEXT() = default;
  explicit LayerSettingsCreateInfoEXT(const std::vector<LayerSettingEXT>& settings, const void* next = nullptr)
      : pNext(next), settingCount(static_cast<std::uint32_t>(settings.size())), pSettings(settings.data()) {}
};

static_assert(sizeof(LayerSettingEXT) == 2 * sizeof(void*) + 8 + sizeof(void*), "layout of VkLayerSettingEXT");
static_assert(offsetof(LayerSettingsCreateInfoEXT, pSettings) == 3 * sizeof(void*), "layout of VkLayerSettingsCreateInfoEXT");

}  // namespace vk

#endif
