# Dear ImGui 1.86 from Debian's libimgui-dev. libimgui.a holds the core with
# its SDL2 and Vulkan back ends; stb_truetype comes from libstb. Targets:
#   zov_imgui              the core and the back ends in the archive
#   zov_imgui_sdlrenderer  the SDL_Renderer back end, which the archive
#                          lacks, built from the package's example sources
if(TARGET zov_imgui)
  return()
endif()
pkg_check_modules(ZOV_IMGUI_PC REQUIRED IMPORTED_TARGET GLOBAL imgui)
pkg_check_modules(ZOV_IMGUI_SDL2 REQUIRED IMPORTED_TARGET GLOBAL sdl2)
set(ZOV_IMGUI_BACKENDS /usr/share/doc/libimgui-dev/examples/backends)
add_library(zov_imgui INTERFACE)
target_include_directories(zov_imgui SYSTEM INTERFACE /usr/include/imgui /usr/include/imgui/backends)
target_link_libraries(zov_imgui INTERFACE PkgConfig::ZOV_IMGUI_PC)
add_library(zov_imgui_sdlrenderer STATIC ${ZOV_IMGUI_BACKENDS}/imgui_impl_sdlrenderer.cpp)
target_link_libraries(zov_imgui_sdlrenderer PUBLIC zov_imgui PkgConfig::ZOV_IMGUI_SDL2)
# The example source is not ours to change.
target_compile_options(zov_imgui_sdlrenderer PRIVATE -w)
