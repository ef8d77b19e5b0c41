#!/bin/sh
# The compiler launcher: paths under the checkout are hashed relative to it
# and the build folder is not hashed, so a clone elsewhere reuses the cache.
here=$(dirname "$0")
CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd "$here/.." && pwd)}
CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_BASEDIR CCACHE_NOHASHDIR
exec ccache "$@"
