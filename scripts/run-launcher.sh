#!/bin/sh
# Starts the launcher from a build folder in a development profile of its own
# (BRV_DEV_PROFILE, by default <build>/dev): its settings, data and caches stay
# there, and its game folder holds this build's test game set up as the
# launcher sets up a game package, so Home opens ready to play and a real
# profile is never touched. Play starts the test game in its window, drawing
# one picture until the window is closed.
build=${1:-build}
exe="$build/launcher/src/brenvia-launcher"
for f in "$exe" "$build/launcher/dev/brv-dev-profile" "$build/runtime/tests/game/brv"; do
  if [ ! -x "$f" ]; then
    echo "run: $f was not built" >&2
    exit 1
  fi
done
profile=${BRV_DEV_PROFILE:-$build/dev}
"$build/launcher/dev/brv-dev-profile" "$profile" "$build/runtime/tests/game/brv" \
  "$build/runtime/libbrv_rt.so" || exit 1
profile=$(cd "$profile" && pwd)
XDG_CONFIG_HOME="$profile/config" XDG_DATA_HOME="$profile/data" \
  XDG_STATE_HOME="$profile/state" XDG_CACHE_HOME="$profile/cache" \
  BRV_TEST_MODE=play-screen BRV_TEST_FRAMES=0 exec "$exe"
