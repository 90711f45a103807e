# Install layout, relative to the prefix, so that the installed tree works wherever it is moved:
#   bin/alphacut                              run path $ORIGIN/../lib/alphacut
#   bin/alphacut-slurm                        the cluster script, which runs the alphacut beside it
#   lib/alphacut/libonnxruntime.so.1          ONNX Runtime, under its soname
#   share/doc/alphacut/                       README, copyright, ONNX Runtime's licence and notices
#   share/man/man1/alphacut.1.gz              the manual pages
#   share/man/man1/alphacut-slurm.1.gz
#   share/bash-completion/completions/alphacut
#   share/bash-completion/completions/alphacut-slurm
# ONNX Runtime sits in a directory of the program's own, so that installing to /usr/local or /usr
# never puts a second copy of it on the system's library path.
include(GNUInstallDirs)

set(ALPHACUT_INSTALL_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/alphacut")
file(RELATIVE_PATH _bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${ALPHACUT_INSTALL_PRIVATE_LIBDIR}")
set_target_properties(alphacut PROPERTIES INSTALL_RPATH "$ORIGIN/${_bin_to_lib}")
install(TARGETS alphacut RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
# The cluster script finds the program beside itself.
install(PROGRAMS "${CMAKE_SOURCE_DIR}/packaging/slurm/alphacut-slurm"
        DESTINATION "${CMAKE_INSTALL_BINDIR}")

# ONNX Runtime: the file behind any symbolic links, named as the program asks for it (its soname).
if(NOT ALPHACUT_ORT_LIBRARY)
  message(FATAL_ERROR "the ONNX Runtime library file is unknown; set ONNXRUNTIME_ROOT")
endif()
file(REAL_PATH "${ALPHACUT_ORT_LIBRARY}" _ort_file)
get_filename_component(_ort_soname "${ALPHACUT_ORT_LIBRARY}" NAME)
find_program(ALPHACUT_READELF NAMES readelf ${CMAKE_READELF})
if(ALPHACUT_READELF)
  execute_process(COMMAND "${ALPHACUT_READELF}" -d "${_ort_file}" OUTPUT_VARIABLE _ort_dynamic
                  RESULT_VARIABLE _readelf_status ERROR_QUIET)
  if(_readelf_status EQUAL 0 AND _ort_dynamic MATCHES "Library soname: \\[([^]]+)\\]")
    set(_ort_soname "${CMAKE_MATCH_1}")
  endif()
endif()
install(FILES "${_ort_file}" DESTINATION "${ALPHACUT_INSTALL_PRIVATE_LIBDIR}" RENAME "${_ort_soname}"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# ONNX Runtime's licence and third-party notices travel with its library. Without them the build
# still works, but an install refuses to go ahead.
set(_ort_license "")
set(_ort_notices "")
foreach(_dir IN LISTS ALPHACUT_ORT_NOTICE_DIRS)
  file(GLOB _found LIST_DIRECTORIES false "${_dir}/LICENSE" "${_dir}/LICENSE.txt" "${_dir}/LICENSE.md")
  if(_found AND NOT _ort_license)
    list(GET _found 0 _ort_license)
  endif()
  file(GLOB _found LIST_DIRECTORIES false "${_dir}/ThirdPartyNotices.txt" "${_dir}/ThirdPartyNotices*")
  if(_found AND NOT _ort_notices)
    list(GET _found 0 _ort_notices)
  endif()
endforeach()
set(ALPHACUT_INSTALL_ORT_DOCDIR "${CMAKE_INSTALL_DOCDIR}/onnxruntime")
if(_ort_license AND _ort_notices)
  install(FILES "${_ort_license}" DESTINATION "${ALPHACUT_INSTALL_ORT_DOCDIR}" RENAME LICENSE)
  install(FILES "${_ort_notices}" DESTINATION "${ALPHACUT_INSTALL_ORT_DOCDIR}"
          RENAME ThirdPartyNotices.txt)
else()
  string(JOIN ", " _searched ${ALPHACUT_ORT_NOTICE_DIRS})
  message(WARNING "ONNX Runtime's LICENSE and ThirdPartyNotices.txt were not found (searched: "
                  "${_searched}); the build works, installing does not")
  install(CODE "message(FATAL_ERROR \"ONNX Runtime's LICENSE and ThirdPartyNotices.txt were not \
found next to ${ALPHACUT_ORT_LIBRARY}; the installed program must carry them\")")
endif()

install(FILES "${CMAKE_SOURCE_DIR}/README.md" "${CMAKE_SOURCE_DIR}/packaging/copyright"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The changelog a Debian package carries; its one entry names this version. The date honours
# SOURCE_DATE_EPOCH.
set(ALPHACUT_PACKAGE_MAINTAINER "alphacut maintainers <alphacut@localhost>"
    CACHE STRING "Maintainer of the packages, as \"Name <address>\"")
string(TIMESTAMP ALPHACUT_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${CMAKE_SOURCE_DIR}/packaging/changelog.in" "${CMAKE_BINARY_DIR}/packaging/changelog"
               @ONLY)

# The manual page and the changelog, compressed as man and Debian expect them (no name or time in
# the gzip header: reproducible).
function(alphacut_gzip source output)
  add_custom_command(OUTPUT "${output}"
    COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" sh "${source}" "${output}"
    DEPENDS "${source}" VERBATIM)
endfunction()
set(_man_page "${CMAKE_BINARY_DIR}/packaging/alphacut.1.gz")
set(_slurm_man_page "${CMAKE_BINARY_DIR}/packaging/alphacut-slurm.1.gz")
set(_changelog "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
alphacut_gzip("${CMAKE_SOURCE_DIR}/docs/alphacut.1" "${_man_page}")
alphacut_gzip("${CMAKE_SOURCE_DIR}/docs/alphacut-slurm.1" "${_slurm_man_page}")
alphacut_gzip("${CMAKE_BINARY_DIR}/packaging/changelog" "${_changelog}")
add_custom_target(alphacut_compressed_docs ALL
                  DEPENDS "${_man_page}" "${_slurm_man_page}" "${_changelog}")
install(FILES "${_man_page}" "${_slurm_man_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${_changelog}" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The cluster script's completion loads the program's from beside itself.
install(FILES "${CMAKE_SOURCE_DIR}/packaging/bash-completion/alphacut"
              "${CMAKE_SOURCE_DIR}/packaging/bash-completion/alphacut-slurm"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions")
