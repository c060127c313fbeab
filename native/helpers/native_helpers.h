#ifndef KORVANE_NATIVE_HELPERS_H
#define KORVANE_NATIVE_HELPERS_H
#ifdef __cplusplus
extern "C" {
#endif

/* Sets the permission bits of `path` to 0700 when `is_directory` is non-zero,
   else 0600. Returns chmod's result unchanged. */
int c_lock_down_file(const char* path, int is_directory);

/* Lowers the calling thread to background priority (nice 10, SCHED_BATCH-like
   treatment through the thread's own nice value). Returns 0 on success. */
int c_set_this_thread_to_background_priority(void);

#ifdef __cplusplus
}
#endif
#endif
