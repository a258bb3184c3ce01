# Sourced by the build scripts from the source root. ccache then hashes paths relative to that
# root and leaves out the working directory, so clones of one commit at different paths (CI
# clones into a new folder each time) share their compiled objects.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
