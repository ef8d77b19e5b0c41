#!/bin/sh
# The compiler launcher: paths under the checkout are hashed relative to it
# and the build folder is not hashed, so a clone elsewhere reuses the cache.
here=$(dirname "$0")
CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd "$here/.." && pwd)}
CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# The tests' precompiled header is cached, and so are the objects that use it.
CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros
# A miss hashes every header it read, the tests' 120 MB precompiled one too:
# the hashes are kept by inode and time, so each file is read once a build.
CCACHE_INODECACHE=${CCACHE_INODECACHE:-1}
export CCACHE_BASEDIR CCACHE_NOHASHDIR CCACHE_SLOPPINESS CCACHE_INODECACHE
exec ccache "$@"
