#!/bin/sh
# Runs GPU tests through the device-profile layer, once per profile named:
#   tests/vkprofile/check-profiles.sh BUILD JOBS "PROFILE..." [LABELS REGEX]
# Without LABELS: the CI set, the picture passes, the replay's GPU draws
# and the roads the profiles' fall-backs take, the textured frame, the
# fall-backs' own cases and the whole road. With LABELS and REGEX: the cases
# of those executables (ctest -L) whose names match (ctest -R).
set -eu
build=$1
jobs=$2
profiles=$3
here=$(cd "$(dirname "$0")" && pwd)
layer_dir=$(cd "$build/tests/vkprofile/layer" && pwd)

# The loader stacks the layers the environment names in the order it finds
# their manifests, the first closest to the application: the validation
# layer's folder comes first, so validation sees the profile's device.
VK_LAYER_PATH=/usr/share/vulkan/explicit_layer.d:$layer_dir
VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation:VK_LAYER_BRV_device_profile
export VK_LAYER_PATH VK_INSTANCE_LAYERS

run() {
  (cd "$build" && ctest -j "$jobs" --output-on-failure --timeout 900 -L "$1" -R "$2")
}

for profile in $profiles; do
  BRV_DEVICE_PROFILE=$here/profiles/$profile.json
  [ -f "$BRV_DEVICE_PROFILE" ] || { echo "no profile $BRV_DEVICE_PROFILE" >&2; exit 2; }
  export BRV_DEVICE_PROFILE
  echo "== device profile $profile"
  if [ $# -ge 5 ]; then
    run "$4" "$5"
    continue
  fi
  run '^gfx_picture_gpu_test$' '.'
  run '^nvn_replay_test$' '^(ReplayDraws|ReplayXfb|ReplayPoolDraws|ReplayFeedback|ReplayTransfers|ReplayPrepare|KeptSets)\.'
  run '^nvn_game_test$' '^(TexturedGame|KeyCheckGame)\.'
  # The fall-backs for what the profiles take away, each where it is made.
  run '^gfx_device_test$' '^DeviceImages\.MultisampledStorage'
  run '^nvn_texture_pipeline_test$' '^ViewsTest\.AVolumesSlices'
  run '^nvn_pipeline_test$' '^PipelinesVariants\.'
  run '^road_test$' '.'
done
