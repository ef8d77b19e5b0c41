// <libproc.h>: the process list and a process's name (proc_listallpids,
// proc_name) and path (proc_pidpath).
#pragma once
#include <sys/param.h>
#include <sys/types.h>
#include <stdint.h>
#define PROC_PIDPATHINFO_MAXSIZE (4 * MAXPATHLEN)
#ifdef __cplusplus
extern "C" {
#endif
int proc_listallpids(void* buffer, int buffersize);
int proc_name(int pid, void* buffer, uint32_t buffersize);
int proc_pidpath(int pid, void* buffer, uint32_t buffersize);
#ifdef __cplusplus
}
#endif
