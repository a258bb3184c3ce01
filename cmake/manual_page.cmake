# Writes PROGRAM's manual page, gzipped, from its --help and --version with help2man. The page is
# dated by the build's commit, so that rebuilding a commit gives the same page.
# Usage: cmake -DHELP2MAN=... -DPROGRAM=... -DSUMMARY=... -DVERSION_FILE=build_version.cmake
#        -DOUTPUT=NAME.1.gz -P manual_page.cmake

include("${VERSION_FILE}")
set(ENV{SOURCE_DATE_EPOCH} "${ORVO_BUILD_EPOCH}")
execute_process(COMMAND "${HELP2MAN}" --no-info --section=1 "--name=${SUMMARY}"
                        "--output=${OUTPUT}.page" "${PROGRAM}"
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9n -c "${OUTPUT}.page" OUTPUT_FILE "${OUTPUT}"
                COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE "${OUTPUT}.page")
