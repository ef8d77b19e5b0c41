// The macOS forms of the thread calls: ids are Mach thread port names,
// priorities QoS classes, and suspension, CPU times and the thread list go
// through the threads' Mach ports (the kernel keeps the suspend count).
#include "win/thread.h"

#include <mach/mach.h>
#include <pthread.h>
#include <pthread/qos.h>

#include "win/error.h"

namespace zwin {
namespace {

// The host's own suspend count of a thread; 0 when it cannot tell.
int32_t host_suspend_count(DWORD port) {
  thread_basic_info_data_t info{};
  mach_msg_type_number_t count = THREAD_BASIC_INFO_COUNT;
  if (thread_info(port, THREAD_BASIC_INFO, reinterpret_cast<thread_info_t>(&info), &count) != KERN_SUCCESS) return 0;
  return info.suspend_count;
}

}  // namespace

// A suspended thread stores nothing: its registers are read from its port.
ThreadObj::ThreadObj() : capture(nullptr) {}

ThreadObj::~ThreadObj() = default;

DWORD host_thread_id() { return pthread_mach_thread_np(pthread_self()); }

void host_set_qos(int qos) { pthread_set_qos_class_self_np(static_cast<qos_class_t>(qos), 0); }

void host_register_thread() {}

void host_thread_started() {}

void host_before_create(pthread_attr_t* attr, HostCreation*) {
  pthread_attr_set_qos_class_np(attr, QOS_CLASS_USER_INTERACTIVE, 0);
}

void host_after_create(const HostCreation*) {}

DWORD host_suspend(ThreadObj* t, std::unique_lock<std::mutex>& lock) {
  const DWORD port = t->id.load();
  const int32_t p = host_suspend_count(port);
  // A thread that stops itself must not keep its lock: its resumer needs it.
  if (t == thread_self_or_null()) lock.unlock();
  if (thread_suspend(port) != KERN_SUCCESS) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0xFFFFFFFFu;
  }
  return static_cast<DWORD>(p);
}

DWORD host_resume(ThreadObj* t) {
  const DWORD port = t->id.load();
  const int32_t p = host_suspend_count(port);
  if (p > 0) thread_resume(port);
  return static_cast<DWORD>(p);
}

bool host_thread_cpu_us(DWORD id, bool self, uint64_t* user_us, uint64_t* sys_us) {
  const thread_act_t port = self ? pthread_mach_thread_np(pthread_self()) : id;
  thread_basic_info_data_t info{};
  mach_msg_type_number_t count = THREAD_BASIC_INFO_COUNT;
  if (thread_info(port, THREAD_BASIC_INFO, reinterpret_cast<thread_info_t>(&info), &count) != KERN_SUCCESS) {
    return false;
  }
  *user_us = uint64_t(info.user_time.seconds) * 1000000 + uint64_t(info.user_time.microseconds);
  *sys_us = uint64_t(info.system_time.seconds) * 1000000 + uint64_t(info.system_time.microseconds);
  return true;
}

// task_threads hands out a send right per thread and an array the caller
// frees; only the names are kept.
void host_thread_ids(std::vector<DWORD>* ids) {
  thread_act_array_t threads = nullptr;
  mach_msg_type_number_t count = 0;
  if (task_threads(mach_task_self(), &threads, &count) != KERN_SUCCESS) return;
  for (mach_msg_type_number_t i = 0; i < count; ++i) {
    ids->push_back(threads[i]);
    mach_port_deallocate(mach_task_self(), threads[i]);
  }
  vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(threads), count * sizeof(thread_act_t));
}

}  // namespace zwin
