# ONNX Runtime as the imported target onnxruntime::onnxruntime.
# Order: ONNXRUNTIME_ROOT (a directory with include/ and lib/), then an installed CMake package,
# then the native NuGet package that tools/setup.sh restores into .deps/.
# For the install rules it also sets ALPHACUT_ORT_LIBRARY (the library the program links) and
# ALPHACUT_ORT_NOTICE_DIRS (where its licence and third-party notices may be).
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
    # The release archives keep the notices at the top; distribution packages under share/doc.
    set(ALPHACUT_ORT_NOTICE_DIRS "${ONNXRUNTIME_ROOT}" "${ONNXRUNTIME_ROOT}/share/doc/onnxruntime")
  else()
    find_package(onnxruntime CONFIG QUIET)
    if(onnxruntime_FOUND)
      get_filename_component(_ort_prefix "${onnxruntime_DIR}/../../.." ABSOLUTE)
      set(ALPHACUT_ORT_NOTICE_DIRS "${_ort_prefix}" "${_ort_prefix}/share/doc/onnxruntime")
    else()
      set(_ort_pkg "${CMAKE_SOURCE_DIR}/.deps/nuget/microsoft.ml.onnxruntime/${ALPHACUT_ORT_NUGET_VERSION}")
      set(_ort_include "${_ort_pkg}/build/native/include")
      set(_ort_library "${_ort_pkg}/runtimes/linux-x64/native/libonnxruntime.so")
      if(NOT EXISTS "${_ort_library}")
        message(FATAL_ERROR "ONNX Runtime not found: run tools/setup.sh, or set ONNXRUNTIME_ROOT")
      endif()
      set(ALPHACUT_ORT_NOTICE_DIRS "${_ort_pkg}")
    endif()
  endif()
  if(_ort_library)
    add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
    set_target_properties(onnxruntime::onnxruntime PROPERTIES
      IMPORTED_LOCATION "${_ort_library}"
      IMPORTED_NO_SONAME FALSE
      INTERFACE_INCLUDE_DIRECTORIES "${_ort_include}")
    get_filename_component(_ort_libdir "${_ort_library}" DIRECTORY)
    # The binaries of the build tree find the runtime without environment variables; the installed
    # program finds the copy installed beside it (cmake/Install.cmake).
    list(APPEND CMAKE_BUILD_RPATH "${_ort_libdir}")
  endif()
endif()

if(_ort_library)
  set(ALPHACUT_ORT_LIBRARY "${_ort_library}")
else()
  foreach(_config "" _RELEASE _RELWITHDEBINFO _NOCONFIG _MINSIZEREL _DEBUG)
    get_target_property(_ort_location onnxruntime::onnxruntime IMPORTED_LOCATION${_config})
    if(_ort_location AND NOT ALPHACUT_ORT_LIBRARY)
      set(ALPHACUT_ORT_LIBRARY "${_ort_location}")
    endif()
  endforeach()
endif()
