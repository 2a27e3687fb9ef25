/*
 * Defines the process-wide presenter pointer, null until a presenter is assigned.
 */
#include "core/libraries/videoout/presenter_interface.h"

namespace Vulkan {
std::unique_ptr<PresenterInterface> presenter;
} // namespace Vulkan
