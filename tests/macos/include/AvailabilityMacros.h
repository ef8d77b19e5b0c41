// <AvailabilityMacros.h>: the deployment target, macOS 14 (the versions
// are written as 10000 x major + 100 x minor from 10.10 on).
#pragma once
#include <TargetConditionals.h>
#define MAC_OS_X_VERSION_10_9 1090
#define MAC_OS_X_VERSION_10_15 101500
#define MAC_OS_VERSION_14_0 140000
#define MAC_OS_X_VERSION_MIN_REQUIRED 140000
#define MAC_OS_X_VERSION_MAX_ALLOWED 140000
#define AVAILABLE_MAC_OS_X_VERSION_10_9_AND_LATER
#define DEPRECATED_IN_MAC_OS_X_VERSION_10_9_AND_LATER
