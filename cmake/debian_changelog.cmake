# Writes the package's changelog.gz: an entry for this build, above the releases in
# deploy/debian/changelog, so that the newest entry names the package's version.
# Usage: cmake -DVERSION_FILE=build_version.cmake -DRELEASES=... -DMAINTAINER=... -DOUTPUT=...
#        -P debian_changelog.cmake

include("${VERSION_FILE}")
set(ENV{SOURCE_DATE_EPOCH} "${ORVO_BUILD_EPOCH}")
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(READ "${RELEASES}" releases)
file(WRITE "${OUTPUT}.txt"
     "orvo-roduzoriri (${ORVO_BUILD_VERSION}) unstable; urgency=medium\n\n"
     "  * Build of commit ${ORVO_BUILD_COMMIT}.\n\n"
     " -- ${MAINTAINER}  ${date}\n\n${releases}")
execute_process(COMMAND gzip -9n -c "${OUTPUT}.txt" OUTPUT_FILE "${OUTPUT}"
                COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE "${OUTPUT}.txt")
