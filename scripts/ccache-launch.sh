#!/bin/sh
# The compiler launcher: paths under the checkout are hashed relative to it
# and the build folder is not hashed, so a clone elsewhere reuses the cache.
here=$(dirname "$0")
CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd "$here/.." && pwd)}
CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# The tests' precompiled header is cached, and so are the objects that use it.
CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros
export CCACHE_BASEDIR CCACHE_NOHASHDIR CCACHE_SLOPPINESS
exec ccache "$@"
