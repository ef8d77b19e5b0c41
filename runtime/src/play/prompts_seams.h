// What the button prompts give the game module: the style in use, the pad
// icon names of the console buttons and the loaded icon pack, from play
// mode's prompt chooser.
#pragma once

#include "play/prompts.h"
