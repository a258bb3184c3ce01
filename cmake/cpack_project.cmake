# Read by cpack as it runs: the package takes the version of the build it packs, which the build
# wrote after the last configure.
include("${CPACK_ORVO_BUILD_VERSION_FILE}")
set(CPACK_PACKAGE_VERSION "${ORVO_BUILD_VERSION}")
