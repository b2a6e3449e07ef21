# The libraries the plug-ins carry inside them, built from the sources scripts/setup.sh unpacks from
# Debian's source packages into build/_deps: Highway's run-time library (which vector code the CPU
# can run) and libjpeg-turbo (JUCE's image loader), each a static library of position-independent
# code, which Debian ships neither as. So the plug-ins need neither where they run. Where the
# sources are not there (a machine without Debian's archive, an upstream JUCE build), the system's
# libraries are linked instead: fenlux_hwy and fenlux_jpeg are then not defined. The checked
# builds, which ship nothing, link the system's libjpeg.

set(FENLUX_BUNDLED_SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/build/_deps" CACHE PATH
    "Where scripts/setup.sh unpacked the sources of Highway and libjpeg-turbo")

set(_hwy "${FENLUX_BUNDLED_SOURCES}/highway")
if(EXISTS "${_hwy}/hwy/targets.cc" AND NOT FENLUX_JUCE_DIR)
    add_library(fenlux_hwy STATIC "${_hwy}/hwy/targets.cc" "${_hwy}/hwy/per_target.cc" "${_hwy}/hwy/print.cc")
    target_include_directories(fenlux_hwy SYSTEM PUBLIC "${_hwy}")
    set_target_properties(fenlux_hwy PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden)
endif()

set(_jpeg "${FENLUX_BUNDLED_SOURCES}/libjpeg-turbo")
if(EXISTS "${_jpeg}/jpeglib.h" AND NOT FENLUX_JUCE_DIR AND NOT FENLUX_SANITIZERS AND NOT FENLUX_FUZZERS)
    # Its own build (CMake), for its configured headers: the library alone, without SIMD (JUCE
    # decodes no JPEG of any size here), position-independent.
    include(ExternalProject)
    set(_jpeg_build "${CMAKE_BINARY_DIR}/libjpeg-turbo")
    ExternalProject_Add(fenlux_jpeg_build
        SOURCE_DIR "${_jpeg}"
        BINARY_DIR "${_jpeg_build}"
        CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
                   -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER} -DCMAKE_POSITION_INDEPENDENT_CODE=ON
                   -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF -DWITH_TOOLS=OFF
                   -DCMAKE_C_FLAGS=-w
        BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target jpeg-static
        BUILD_BYPRODUCTS "${_jpeg_build}/libjpeg.a"
        INSTALL_COMMAND ""
        USES_TERMINAL_BUILD OFF)
    file(MAKE_DIRECTORY "${_jpeg_build}")
    add_library(fenlux_jpeg INTERFACE)
    target_include_directories(fenlux_jpeg SYSTEM INTERFACE "${_jpeg}" "${_jpeg_build}")
    target_link_libraries(fenlux_jpeg INTERFACE "${_jpeg_build}/libjpeg.a")
    add_dependencies(fenlux_jpeg fenlux_jpeg_build)
endif()
