// The time-constraint policy of thread_policy_set (<mach/thread_policy.h>).
#pragma once
#include <mach/mach_types.h>
struct thread_time_constraint_policy {
  // The three times are in mach_absolute_time ticks, not nanoseconds. With a timebase of 125/3, 1
  // ms is 1000000 * 3 / 125 = 24000 ticks.
  uint32_t period;
  uint32_t computation;
  uint32_t constraint;
  unsigned int preemptible;
};
typedef struct thread_time_constraint_policy thread_time_constraint_policy_data_t;
#define THREAD_TIME_CONSTRAINT_POLICY 2
// Four 4-byte fields, so the count is 4.
#define THREAD_TIME_CONSTRAINT_POLICY_COUNT \
  ((mach_msg_type_number_t)(sizeof(thread_time_constraint_policy_data_t) / sizeof(integer_t)))
#ifdef __cplusplus
extern "C" {
#endif
kern_return_t thread_policy_set(thread_act_t thread, thread_policy_flavor_t flavor, thread_policy_t info,
                                mach_msg_type_number_t count);
#ifdef __cplusplus
}
#endif
