# Dear ImGui built from Debian's source package (scripts/fetch-sources.sh puts it in
# third_party/src), because the packaged library has 16-bit characters: nothing beyond
# U+FFFF (emoji, many scripts' supplements) could be drawn.
#
#   bf_add_imgui(SOURCE_DIR <dir> FREETYPE <target> GLFW <target> [EXTRA_LIBS <libs>...])
#
# makes the static library `bf_imgui`: the core, imgui_stdlib, the FreeType font builder and
# the GLFW + OpenGL 3 backends. The caller provides FreeType and GLFW as targets (or library
# names) built for the system being targeted, so a cross build hands in its own; nothing
# here is specific to one system. The OpenGL 3 backend loads the GL library itself at run
# time, so no GL library is linked here.
#
# IMGUI_USE_WCHAR32 is a public definition: every file that includes imgui.h must agree on
# the size of ImWchar, so no other copy of the toolkit's headers may be on the include path.
function(bf_add_imgui)
  cmake_parse_arguments(ARG "" "SOURCE_DIR;FREETYPE;GLFW" "EXTRA_LIBS" ${ARGN})
  set(dir ${ARG_SOURCE_DIR})
  if(NOT EXISTS ${dir}/imgui.cpp OR NOT EXISTS ${dir}/misc/freetype/imgui_freetype.cpp)
    message(FATAL_ERROR "Dear ImGui sources not found in ${dir}: run scripts/fetch-sources.sh "
                        "(scripts/install-deps.sh runs it)")
  endif()
  if(NOT ARG_FREETYPE OR NOT ARG_GLFW)
    message(FATAL_ERROR "bf_add_imgui needs FREETYPE and GLFW")
  endif()

  add_library(bf_imgui STATIC
    ${dir}/imgui.cpp
    ${dir}/imgui_draw.cpp
    ${dir}/imgui_tables.cpp
    ${dir}/imgui_widgets.cpp
    ${dir}/misc/cpp/imgui_stdlib.cpp
    ${dir}/misc/freetype/imgui_freetype.cpp
    ${dir}/backends/imgui_impl_glfw.cpp
    ${dir}/backends/imgui_impl_opengl3.cpp)
  # SYSTEM: the toolkit's headers are not ours to keep free of warnings.
  target_include_directories(bf_imgui SYSTEM PUBLIC ${dir} ${dir}/misc/cpp ${dir}/misc/freetype)
  target_compile_definitions(bf_imgui
    PUBLIC IMGUI_USE_WCHAR32
    # The FreeType builder is the atlas's default; stb_truetype is left out.
    PRIVATE IMGUI_ENABLE_FREETYPE)
  target_compile_options(bf_imgui PRIVATE -w)
  set_target_properties(bf_imgui PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(bf_imgui PUBLIC ${ARG_FREETYPE} ${ARG_GLFW} ${ARG_EXTRA_LIBS}
                                 ${CMAKE_DL_LIBS})
endfunction()
