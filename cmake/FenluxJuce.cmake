# Loads JUCE's CMake API and modules.
#
# By default from Debian's juce-modules-source packages, which scripts/setup.sh unpacks into
# build/_deps/juce (Linux). Set FENLUX_JUCE_DIR to an upstream JUCE checkout to build the usual
# way instead (macOS and Windows, and the Audio Unit).

set(FENLUX_JUCE_DIR "" CACHE PATH "Upstream JUCE checkout to use instead of Debian's modules")
set(FENLUX_JUCE_DEBIAN_DIR "${CMAKE_CURRENT_SOURCE_DIR}/build/_deps/juce"
    CACHE PATH "Where scripts/setup.sh unpacked Debian's JUCE modules")

if(FENLUX_JUCE_DIR)
    add_subdirectory("${FENLUX_JUCE_DIR}" "${CMAKE_BINARY_DIR}/juce" EXCLUDE_FROM_ALL)
    return()
endif()

set(_juce_root "${FENLUX_JUCE_DEBIAN_DIR}/root")
file(GLOB _juce_cmake_dir LIST_DIRECTORIES true "${_juce_root}/usr/lib/*/cmake/JUCE-8.*")

if(NOT _juce_cmake_dir OR NOT EXISTS "${_juce_root}/usr/share/juce/modules/juce_core")
    message(FATAL_ERROR "JUCE not found in ${FENLUX_JUCE_DEBIAN_DIR}: run scripts/setup.sh first, "
                        "or pass -DFENLUX_JUCE_DIR=<upstream JUCE checkout>.")
endif()

set(JUCE_MODULES_DIR "${_juce_root}/usr/share/juce/modules" CACHE INTERNAL "The path to JUCE modules")

include("${_juce_cmake_dir}/JUCEModuleSupport.cmake")

# Debian's JUCE links every target with the system's libpng and libjpeg (its modules carry neither);
# where libjpeg's source is there, it goes inside the plug-ins instead (FenluxBundled.cmake). JUCE
# makes this target only where none of that name is made already.
if(TARGET fenlux_jpeg)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(FENLUX_PNG REQUIRED IMPORTED_TARGET libpng)
    add_library(pkgconfig_JUCE_IMG_LINUX_DEPS INTERFACE)
    add_library(juce::pkgconfig_JUCE_IMG_LINUX_DEPS ALIAS pkgconfig_JUCE_IMG_LINUX_DEPS)
    target_link_libraries(pkgconfig_JUCE_IMG_LINUX_DEPS INTERFACE PkgConfig::FENLUX_PNG fenlux_jpeg)
endif()

include("${_juce_cmake_dir}/JUCEUtils.cmake")

# On Linux juceaide only makes binary data and JuceHeader.h; this build needs neither, so the
# prebuilt tool (linked against a newer C library than Debian 12 has) is declared, never run.
add_executable(juce::juceaide IMPORTED GLOBAL)
set_target_properties(juce::juceaide PROPERTIES IMPORTED_LOCATION "${_juce_root}/usr/lib/juceaide-is-never-run")

foreach(_module IN ITEMS juce_core juce_data_structures juce_events juce_graphics juce_gui_basics
                         juce_gui_extra juce_audio_basics juce_audio_devices juce_audio_formats
                         juce_audio_processors juce_audio_utils juce_audio_plugin_client)
    juce_add_module("${JUCE_MODULES_DIR}/${_module}" ALIAS_NAMESPACE juce)
endforeach()

# Debian's modules leave these codecs to the system's libraries: libpng and zlib, which every desktop
# has (freetype needs them), FLAC (which the plug-ins do not use), and libjpeg, carried inside the
# plug-ins where its source is there (FenluxBundled.cmake).
find_package(PkgConfig REQUIRED)
pkg_check_modules(FENLUX_SYSTEM_CODECS REQUIRED IMPORTED_TARGET libpng zlib flac)
target_link_libraries(juce_core INTERFACE PkgConfig::FENLUX_SYSTEM_CODECS)
if(TARGET fenlux_jpeg)
    target_link_libraries(juce_core INTERFACE fenlux_jpeg)
else()
    pkg_check_modules(FENLUX_SYSTEM_JPEG REQUIRED IMPORTED_TARGET libjpeg)
    target_link_libraries(juce_core INTERFACE PkgConfig::FENLUX_SYSTEM_JPEG)
endif()
