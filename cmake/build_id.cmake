# Build identity: the branch and the abbreviated commit the library is built
# from, read from git when the build is configured. A tree without git (or a
# detached HEAD) names the release branch of the project's version, and its
# commit is left empty. Configuring again follows every commit and checkout:
# the files behind HEAD are configure dependencies.
set(YARX_GIT_BRANCH "")
set(YARX_GIT_COMMIT "")
find_package(Git QUIET)

function(yarx_git out)
  execute_process(COMMAND ${GIT_EXECUTABLE} ${ARGN}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE value RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(value "")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

if(GIT_FOUND)
  yarx_git(commit rev-parse --verify -q HEAD)
  if(commit MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${commit}" 0 7 YARX_GIT_COMMIT)
    yarx_git(branch rev-parse --abbrev-ref HEAD)
    if(NOT branch STREQUAL "HEAD")
      set(YARX_GIT_BRANCH "${branch}")
    endif()
    yarx_git(ref rev-parse --symbolic-full-name HEAD)
    foreach(name HEAD ${ref} packed-refs)
      yarx_git(path rev-parse --git-path ${name})
      if(path)
        get_filename_component(path "${path}" ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
        if(EXISTS "${path}")
          set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
        endif()
      endif()
    endforeach()
  endif()
endif()
if(YARX_GIT_BRANCH STREQUAL "")
  set(tweak "${PROJECT_VERSION_TWEAK}")
  if(tweak STREQUAL "")
    set(tweak 0)
  endif()
  set(YARX_GIT_BRANCH "release/${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${tweak}")
endif()
string(REPLACE "\\" "\\\\" YARX_GIT_BRANCH "${YARX_GIT_BRANCH}")
string(REPLACE "\"" "\\\"" YARX_GIT_BRANCH "${YARX_GIT_BRANCH}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_id.h.in ${CMAKE_BINARY_DIR}/generated/yarx_build_id.h @ONLY)
