# The Windows panel's GLFW 3.3.8 and FreeType 2.12.1, built by the cross compiler from
# Debian's source packages (scripts/fetch-sources.sh puts them in third_party/src): Debian
# ships both only as Linux libraries. Gives the static library targets `glfw` and `freetype`.
#
#   bf_add_windows_gui_libraries(SOURCE_ROOT <third_party/src>)
function(bf_add_windows_gui_libraries)
  cmake_parse_arguments(ARG "" "SOURCE_ROOT" "" ${ARGN})
  set(glfw_dir ${ARG_SOURCE_ROOT}/glfw3-3.3.8)
  set(freetype_dir ${ARG_SOURCE_ROOT}/freetype-2.12.1+dfsg)
  foreach(dir ${glfw_dir} ${freetype_dir})
    if(NOT EXISTS ${dir}/CMakeLists.txt)
      message(FATAL_ERROR "${dir} not found: run scripts/fetch-sources.sh "
                          "(scripts/install-deps.sh runs it)")
    endif()
  endforeach()

  # Only the libraries: no examples, tests, documents or install rules.
  set(BUILD_SHARED_LIBS OFF)
  set(GLFW_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
  set(GLFW_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(GLFW_BUILD_DOCS OFF CACHE BOOL "" FORCE)
  set(GLFW_INSTALL OFF CACHE BOOL "" FORCE)
  add_subdirectory(${glfw_dir} ${CMAKE_BINARY_DIR}/third_party/glfw EXCLUDE_FROM_ALL)

  # The panel gives FreeType its fonts from memory (OpenType/CFF and TrueType): none of the
  # compression or shaping libraries is needed, and none is built for Windows here.
  foreach(dependency ZLIB BZIP2 PNG HARFBUZZ BROTLI)
    set(FT_DISABLE_${dependency} ON CACHE BOOL "" FORCE)
  endforeach()
  set(SKIP_INSTALL_ALL ON)
  add_subdirectory(${freetype_dir} ${CMAKE_BINARY_DIR}/third_party/freetype EXCLUDE_FROM_ALL)

  # Their own code, their own warnings: the project's -Wall -Wextra is for our files.
  foreach(target glfw freetype)
    target_compile_options(${target} PRIVATE -w)
  endforeach()
endfunction()
