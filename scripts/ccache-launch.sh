#!/bin/sh
# The compiler launcher: paths under the checkout are hashed relative to it
# and the build folder is not hashed, so a clone elsewhere reuses the cache.
here=$(dirname "$0")
CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd "$here/.." && pwd)}
CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}time_macros
# A miss hashes every header it read: the hashes are kept by inode and time,
# so each header is read once a build.
CCACHE_INODECACHE=${CCACHE_INODECACHE:-1}
# A miss hashes the list of headers the compiler writes for ninja anyway,
# instead of running the preprocessor first: 5 to 9 per cent less CPU for a
# build from an empty cache.
CCACHE_DEPEND=${CCACHE_DEPEND:-1}
export CCACHE_BASEDIR CCACHE_NOHASHDIR CCACHE_SLOPPINESS CCACHE_INODECACHE CCACHE_DEPEND
exec ccache "$@"
