#pragma once
// The version of this build: the release and the commit it was built from, such as
// "0.5.0+git20270102.9dcf303" (cmake/build_version.cmake). What `--version` prints; the answers
// of /health and /manifest keep the release alone (kVersion).

namespace orvo {

extern const char* const kBuildVersion;

}  // namespace orvo
