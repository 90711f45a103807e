# ONNX Runtime as the imported target onnxruntime::onnxruntime.
# Order: ONNXRUNTIME_ROOT (a directory with include/ and lib/), then an installed CMake package,
# then the native NuGet package that tools/setup.sh restores into .deps/.
set(ONNXRUNTIME_ROOT "$ENV{ONNXRUNTIME_ROOT}" CACHE PATH "ONNX Runtime install prefix")
file(STRINGS "${CMAKE_SOURCE_DIR}/tools/ort/restore.csproj" _ort_line REGEX "<OnnxRuntimeVersion")
string(REGEX REPLACE ".*>([^<]+)</OnnxRuntimeVersion>.*" "\\1" ALPHACUT_ORT_NUGET_VERSION "${_ort_line}")

if(NOT TARGET onnxruntime::onnxruntime)
  if(ONNXRUNTIME_ROOT)
    find_path(_ort_include onnxruntime_c_api.h
              PATHS "${ONNXRUNTIME_ROOT}/include" "${ONNXRUNTIME_ROOT}/include/onnxruntime"
              NO_DEFAULT_PATH REQUIRED)
    find_library(_ort_library onnxruntime PATHS "${ONNXRUNTIME_ROOT}/lib" "${ONNXRUNTIME_ROOT}/lib64"
                 NO_DEFAULT_PATH REQUIRED)
  else()
    find_package(onnxruntime CONFIG QUIET)
    if(NOT onnxruntime_FOUND)
      set(_ort_pkg "${CMAKE_SOURCE_DIR}/.deps/nuget/microsoft.ml.onnxruntime/${ALPHACUT_ORT_NUGET_VERSION}")
      set(_ort_include "${_ort_pkg}/build/native/include")
      set(_ort_library "${_ort_pkg}/runtimes/linux-x64/native/libonnxruntime.so")
      if(NOT EXISTS "${_ort_library}")
        message(FATAL_ERROR "ONNX Runtime not found: run tools/setup.sh, or set ONNXRUNTIME_ROOT")
      endif()
    endif()
  endif()
  if(_ort_library)
    add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
    set_target_properties(onnxruntime::onnxruntime PROPERTIES
      IMPORTED_LOCATION "${_ort_library}"
      IMPORTED_NO_SONAME FALSE
      INTERFACE_INCLUDE_DIRECTORIES "${_ort_include}")
    get_filename_component(_ort_libdir "${_ort_library}" DIRECTORY)
    # The binaries find the runtime without environment variables.
    list(APPEND CMAKE_BUILD_RPATH "${_ort_libdir}")
    list(APPEND CMAKE_INSTALL_RPATH "${_ort_libdir}")
  endif()
endif()
