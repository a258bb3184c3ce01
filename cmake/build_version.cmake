# Names this build after its commit, so that two builds of different commits never share a
# version: RELEASE+gitYYYYMMDD.HASH, with the commit's date (UTC) and abbreviated hash. They come
# from git in a checkout, and otherwise from the VERSION file, which `git archive` fills in.
# Writes, each only when it changes, so that an unchanged commit rebuilds nothing:
#   OUTPUT_DIR/build_version.cpp    orvo::kBuildVersion
#   OUTPUT_DIR/build_version.cmake  ORVO_BUILD_VERSION, ORVO_BUILD_COMMIT (the abbreviated hash)
#                                   and ORVO_BUILD_EPOCH (the commit's time)
# Usage: cmake -DSOURCE_DIR=... -DRELEASE=0.5.0 -DOUTPUT_DIR=... -P build_version.cmake

execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --show-toplevel
                OUTPUT_VARIABLE toplevel OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE not_git ERROR_QUIET)
# A tree unpacked inside some other repository is not a checkout of its own. git names the
# top level with symbolic links resolved.
file(REAL_PATH "${SOURCE_DIR}" source_dir)
if(NOT not_git AND toplevel STREQUAL source_dir)
  execute_process(COMMAND git -C "${SOURCE_DIR}" log -1 --format=%ct\ %h
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(origin "git")
else()
  file(STRINGS "${SOURCE_DIR}/VERSION" commit LIMIT_COUNT 1)
  set(origin "${SOURCE_DIR}/VERSION")
endif()
if(NOT commit MATCHES "^([0-9]+) ([0-9a-f]+)$")
  message(FATAL_ERROR "no commit time and hash from ${origin} (\"${commit}\"): build from a git "
                      "checkout or from a tree made by git archive")
endif()
set(epoch "${CMAKE_MATCH_1}")
set(hash "${CMAKE_MATCH_2}")

set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
string(TIMESTAMP day "%Y%m%d" UTC)
set(version "${RELEASE}+git${day}.${hash}")

string(CONCAT source "#include \"config/build_version.hpp\"\n\n"
       "namespace orvo {\nconst char* const kBuildVersion = \"${version}\";\n}\n")
file(CONFIGURE OUTPUT "${OUTPUT_DIR}/build_version.cpp" CONTENT "${source}")
string(CONCAT settings "set(ORVO_BUILD_VERSION \"${version}\")\n"
       "set(ORVO_BUILD_COMMIT \"${hash}\")\nset(ORVO_BUILD_EPOCH \"${epoch}\")\n")
file(CONFIGURE OUTPUT "${OUTPUT_DIR}/build_version.cmake" CONTENT "${settings}")
