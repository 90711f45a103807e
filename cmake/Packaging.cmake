# Packages of the installed tree (cmake/Install.cmake), made with CPack from the build directory:
#   cpack --config build/CPackConfig.cmake -G TGZ   alphacut-VERSION-Linux.tar.gz, the tree as is
#   cpack --config build/CPackConfig.cmake -G DEB   alphacut_VERSION_amd64.deb, installing to /usr
# The package's dependencies come from dpkg-shlibdeps over its binaries (the FFmpeg libraries and
# the C and C++ runtimes of the build machine); ONNX Runtime travels inside the package.
set(CPACK_PACKAGE_NAME alphacut)
set(CPACK_PACKAGE_VENDOR "alphacut")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "run a Robust Video Matting model over a video: a mask, a cutout or a composite")
# Lines of at most 80 characters, as the Debian control file wants them.
set(CPACK_PACKAGE_DESCRIPTION
    "alphacut runs a Robust Video Matting (RVM) model in ONNX format over a video
file and writes one of three outputs: a mask video, where every frame is the
model's alpha matte for the matching input frame as a gray level, in H.264 in
an MP4 file; a cutout, the subject's colour with its alpha channel, as ProRes
4444 in a QuickTime movie or VP9 with alpha in WebM, with the input's sound
copied beside it; or a composite, the subject laid over a colour or a picture,
in H.264 in an MP4 file with the sound. Progress is reported on standard error
as a line protocol that a calling application can follow. ONNX Runtime comes
with the package.")
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

# A Debian binary package.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ALPHACUT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The completion in share/bash-completion/completions is loaded by bash-completion.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
# gzip: xz would save a quarter of the size but takes four times as long, nearly all of it on
# ONNX Runtime's library, in every test run that builds the package.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)

# The source package is the source tree without build trees and restored dependencies.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/" "/\\\\.deps/" "/out/")

include(CPack)
