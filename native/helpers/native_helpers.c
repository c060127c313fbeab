#define _GNU_SOURCE
#include "native_helpers.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

int c_lock_down_file(const char* path, int is_directory) { return chmod(path, is_directory ? 0700 : 0600); }

int c_set_this_thread_to_background_priority(void) {
  /* On Linux the nice value belongs to the thread (task) id, so this lowers
     only the calling thread. 10 is the customary "background" niceness. */
  const pid_t tid = (pid_t)syscall(SYS_gettid);
  return setpriority(PRIO_PROCESS, (id_t)tid, 10);
}
