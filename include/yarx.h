/*
 * yarx: runtime and platform library for event-driven, multi-threaded programs.
 *
 * The one public header. Every exported function is declared on a line of its
 * own that starts with YARX_API; the build derives the library's export list
 * from those lines.
 *
 * Error convention: a function that can fail returns -1 (or NULL for a pointer
 * result) and leaves the error number in the calling thread's error cell,
 * *yarx_errno_ptr(). A successful call leaves the cell as it was.
 */
#ifndef YARX_H
#define YARX_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#if defined(YARX_BUILDING)
#define YARX_API __attribute__((visibility("default")))
#else
#define YARX_API
#endif

#if defined(__GNUC__)
#define YARX_PRINTF(f, a) __attribute__((format(printf, f, a)))
#define YARX_NORETURN __attribute__((noreturn))
#else
#define YARX_PRINTF(f, a)
#define YARX_NORETURN
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Log                                                                 */
/* ------------------------------------------------------------------ */

/* The sink: formats and delivers one message; levels are syslog's (0..7). */
typedef void (*vlog_func)(int level, const char *format, va_list args);

YARX_API void yarx_log(int level, const char *format, ...) YARX_PRINTF(2, 3);
YARX_API void yarx_vlog(int level, const char *format, va_list args) YARX_PRINTF(2, 0);
YARX_API void syslog(int priority, const char *format, ...) YARX_PRINTF(2, 3);
YARX_API void vsyslog(int priority, const char *format, va_list args) YARX_PRINTF(2, 0);
YARX_API void yarx_printf(const char *format, ...) YARX_PRINTF(1, 2);
YARX_API void yarx_vprintf(const char *format, va_list args) YARX_PRINTF(1, 0);
YARX_API void yarx_panic(const char *format, ...) YARX_PRINTF(1, 2) YARX_NORETURN;
YARX_API int yarx_get_log_level(void);
YARX_API int yarx_set_log_level(int level);
YARX_API void yarx_set_vlog_func(vlog_func func);

/* ------------------------------------------------------------------ */
/* Memory                                                              */
/* ------------------------------------------------------------------ */

YARX_API void *yarx_malloc(size_t size);
YARX_API void *yarx_calloc(size_t count, size_t size);
YARX_API char *yarx_strdup(const char *s);
YARX_API void *yarx_realloc(void *p, size_t size);
YARX_API void yarx_free(void *p);
YARX_API unsigned int yarx_page_size(void);

/* ------------------------------------------------------------------ */
/* Atomics and fences                                                  */
/* Every locked operation is a full barrier; read and set are plain.   */
/* ------------------------------------------------------------------ */

YARX_API int yarx_atomic_read(const int *v);
YARX_API void yarx_atomic_set(int *v, int value);
YARX_API void yarx_atomic_inc(int *v);
YARX_API void yarx_atomic_dec(int *v);
YARX_API int yarx_atomic_inc_and_test(int *v);
YARX_API int yarx_atomic_dec_and_test(int *v);
YARX_API int yarx_atomic_add_return(int i, int *v);
YARX_API int yarx_atomic_sub_return(int i, int *v);
YARX_API int yarx_atomic_cmpxchg(int *v, int expected, int desired);
YARX_API int yarx_atomic_xchg(int *v, int desired);
YARX_API intptr_t yarx_atomic_intptr_read(const intptr_t *v);
YARX_API void yarx_atomic_intptr_set(intptr_t *v, intptr_t value);
YARX_API void yarx_atomic_intptr_inc(intptr_t *v);
YARX_API void yarx_atomic_intptr_dec(intptr_t *v);
YARX_API int yarx_atomic_intptr_inc_and_test(intptr_t *v);
YARX_API int yarx_atomic_intptr_dec_and_test(intptr_t *v);
YARX_API intptr_t yarx_atomic_intptr_add_return(intptr_t i, intptr_t *v);
YARX_API intptr_t yarx_atomic_intptr_sub_return(intptr_t i, intptr_t *v);
YARX_API intptr_t yarx_atomic_intptr_cmpxchg(intptr_t *v, intptr_t expected, intptr_t desired);
YARX_API intptr_t yarx_atomic_intptr_xchg(intptr_t *v, intptr_t desired);
YARX_API void yarx_mb(void);
YARX_API void yarx_rmb(void);
YARX_API void yarx_wmb(void);

/* ------------------------------------------------------------------ */
/* Clocks                                                              */
/* Ticks are monotonic; wall-clock time counts from the Unix epoch.    */
/* ------------------------------------------------------------------ */

YARX_API uint64_t yarx_tick_ns(void);
YARX_API uint64_t yarx_tick_us(void);
YARX_API uint64_t yarx_tick_now(void);
YARX_API uint64_t yarx_time_us(void);
YARX_API uint64_t yarx_time_ms(void);
YARX_API uint64_t yarx_time_sec(void);
YARX_API uint64_t yarx_start_tick_ns(void);
YARX_API uint64_t yarx_start_tick_us(void);
YARX_API uint64_t yarx_start_tick_ms(void);
YARX_API uint64_t yarx_start_time_us(void);
YARX_API uint64_t yarx_start_time_ms(void);
YARX_API uint64_t yarx_start_time_sec(void);
YARX_API int64_t yarx_ms_from_tv(const struct timeval *tv);
YARX_API int64_t yarx_us_from_tv(const struct timeval *tv);
YARX_API int64_t yarx_ns_from_tv(const struct timeval *tv);

/* ------------------------------------------------------------------ */
/* Locks and threads                                                   */
/* ------------------------------------------------------------------ */

/* An owner-checked lock may not be taken again by its holder (trylock then
 * fails with EBUSY) and must be released by it; a recursive one may. */
struct yarx_lock;
/* A library-visible thread, as the queue kernel keeps it for each queue thread. */
struct yarx_thread;

YARX_API struct yarx_lock *yarx_lock_create(int recursive);
YARX_API void yarx_lock_destroy(struct yarx_lock *lock);
YARX_API void yarx_lock_lock(struct yarx_lock *lock);
YARX_API int yarx_lock_trylock(struct yarx_lock *lock);
YARX_API void yarx_lock_unlock(struct yarx_lock *lock);

YARX_API uintptr_t yarx_thread_self(void);
YARX_API uintptr_t yarx_thread_self_id(void);
YARX_API int yarx_get_thread_times(struct yarx_thread *thread, int *kind,
                                   uint64_t *kernel_us, uint64_t *user_us);
YARX_API void yarx_msleep(uint32_t ms);
YARX_API void yarx_usleep(uint32_t us);

/* ------------------------------------------------------------------ */
/* Conditions and events                                               */
/* Time-outs are milliseconds; a negative value waits without limit.   */
/* ------------------------------------------------------------------ */

struct yarx_cond;
struct yarx_event;

YARX_API struct yarx_cond *yarx_cond_create(void);
YARX_API void yarx_cond_destroy(struct yarx_cond *cond);
YARX_API int yarx_cond_wait(struct yarx_cond *cond, struct yarx_lock *lock);
YARX_API int yarx_cond_timedwait(struct yarx_cond *cond, struct yarx_lock *lock, int64_t ms);
YARX_API void yarx_cond_signal(struct yarx_cond *cond);
YARX_API void yarx_cond_broadcast(struct yarx_cond *cond);

YARX_API struct yarx_event *yarx_event_create(void);
YARX_API void yarx_event_destroy(struct yarx_event *event);
YARX_API void yarx_event_set(struct yarx_event *event);
YARX_API void yarx_event_pulse(struct yarx_event *event);
YARX_API void yarx_event_reset(struct yarx_event *event);
YARX_API void yarx_event_wait(struct yarx_event *event);
YARX_API int yarx_event_timedwait(struct yarx_event *event, int64_t ms);

/* ------------------------------------------------------------------ */
/* Reader-writer locks                                                 */
/* ------------------------------------------------------------------ */

struct yarx_rwlock;

YARX_API struct yarx_rwlock *yarx_rwlock_create(void);
YARX_API void yarx_rwlock_destroy(struct yarx_rwlock *lock);
YARX_API void yarx_rwlock_rdlock(struct yarx_rwlock *lock);
YARX_API void yarx_rwlock_rdunlock(struct yarx_rwlock *lock);
YARX_API int yarx_rwlock_tryrdlock(struct yarx_rwlock *lock);
YARX_API void yarx_rwlock_wrlock(struct yarx_rwlock *lock);
YARX_API int yarx_rwlock_trywrlock(struct yarx_rwlock *lock);
YARX_API void yarx_rwlock_wrunlock(struct yarx_rwlock *lock);
YARX_API void yarx_rwlock_rd2wrlock(struct yarx_rwlock *lock);
YARX_API void yarx_rwlock_wr2rdlock(struct yarx_rwlock *lock);

/* ------------------------------------------------------------------ */
/* Thread-local keys and the error cell                                */
/* ------------------------------------------------------------------ */

typedef void (*yarx_tls_destructor)(void *value);

YARX_API int yarx_tls_key_create(int64_t *key, yarx_tls_destructor destructor);
YARX_API int yarx_tls_key_delete(int64_t key);
YARX_API void *yarx_tls_key_get(int64_t key);
YARX_API int yarx_tls_key_set(int64_t key, void *value);
YARX_API int *yarx_errno_ptr(void);

/* ------------------------------------------------------------------ */
/* System information, plain files and percent-encoding                */
/* ------------------------------------------------------------------ */

/* Percent-encodes src (RFC 3986: every byte but A-Z a-z 0-9 - . _ ~ becomes
 * %XX, upper-case) into dst, always terminated when dst_size >= 1: the length
 * written, or -1 when dst is NULL, dst_size is 0, or src did not fit (dst
 * then holds the encoding cut before the first byte that did not fit). No
 * error number. src NULL encodes as "". */
YARX_API int yarx_uri_encode(char *dst, const char *src, size_t dst_size);

/* The system's own calls: -1 with the failure in errno, not the error cell.
 * yarx_os_open reads a mode (int) only when flags hold O_CREAT or O_TMPFILE
 * and passes 0 otherwise. yarx_os_mkdir creates with mode 0777 (less the
 * umask); yarx_os_unlink removes files only. */
YARX_API int yarx_os_open(const char *path, int flags, ...);
YARX_API int yarx_os_stat(const char *path, struct stat *st);
YARX_API int yarx_os_fstat(int fd, struct stat *st);
YARX_API int yarx_os_mkdir(const char *path);
YARX_API int yarx_os_rmdir(const char *path);
YARX_API int yarx_os_rename(const char *old_path, const char *new_path);
YARX_API int yarx_os_unlink(const char *path);

/* The processors online (at least 1). */
YARX_API int yarx_processors_count(void);
/* Writes "Linux MAJOR.MINOR.PATCH" from the kernel's release as snprintf
 * would (cut to size); always 0. */
YARX_API int yarx_os_version(char *buf, size_t size);
/* A new random UUID as 32 lower-case hexadecimal digits and a NUL: 0;
 * EINVAL when size < 33. */
YARX_API int yarx_get_uuid(char *buf, size_t size);
/* A new copy of "." (free it with yarx_free); NULL when memory is short. */
YARX_API char *yarx_get_data_path(void);
/* The git branch and the 7-digit commit the library was built from, read
 * when the build was configured; a tree without git gives the branch
 * "release/" and the four-part version, and an empty commit. */
YARX_API const char *yarx_get_git_branch(void);
YARX_API const char *yarx_get_git_commit(void);
/* The name of the symbol that holds the code address addr (cut at 1024
 * characters; a new string to free with yarx_free), and its start address in
 * *start_out when start_out is not NULL. NULL when no symbol is found, with
 * no error number. */
YARX_API char *yarx_addr_syminfo(uintptr_t addr, uintptr_t *start_out);
/* Returns obj; the pair holds nothing on this platform. */
YARX_API void *yarx_platform_obj_get(void *obj);
YARX_API void yarx_platform_obj_put(void *obj);

/* ------------------------------------------------------------------ */
/* Queue threads and calls                                             */
/* Queue ids: (generation << 16) | slot; bit 15 set is invalid, -1     */
/* names no queue, -2 the calling thread's own queue where accepted.   */
/* ------------------------------------------------------------------ */

/* A queued function: object is the held reference object, NULL, or the
 * value 1 when the object or the done queue is gone. For a data call argc is
 * the byte count and argv the bytes. */
typedef void (*yarx_mpq_fn)(const int64_t *enqueue_tick_ms, void *object, uintptr_t argc, uintptr_t argv[]);
typedef int (*yarx_mpq_init_fn)(void *arg);
typedef void (*yarx_mpq_fini_fn)(void *arg);
typedef void (*yarx_perf_hook)(const char *name, int discarded, uint32_t queue_us, uint32_t run_us);

#define YARX_INVALID_REFOBJ ((void *)1)

/* Queue flags a host may pass. */
#define YARX_MPQ_EAGAIN 0x1u    /* senders get EAGAIN instead of waiting when full */
#define YARX_MPQ_NOLOCK 0x2u    /* calls do not read-lock their object; not watched for stalls */
#define YARX_MPQ_IOCP 0x4u      /* completion-port back end: fds may be attached */
#define YARX_MPQ_NOCPU 0x8u     /* left out of CPU accounting */

YARX_API int yarx_mpq_create(int level, int max, const char *name, yarx_mpq_init_fn init,
                             yarx_mpq_fini_fn finish, void *arg);
YARX_API int yarx_mpq_create_flags(uint32_t flags, int level, int max, const char *name,
                                   yarx_mpq_init_fn init, yarx_mpq_fini_fn finish, void *arg);
YARX_API int yarx_mpq_create_current(void);
YARX_API void yarx_mpq_loop(void);
YARX_API int yarx_mpq_destroy(int qid);
YARX_API int yarx_mpq_destroy_wait(int qid);
YARX_API int yarx_mpq_wait(int qid);
YARX_API int yarx_main_start(int level, yarx_mpq_init_fn init, yarx_mpq_fini_fn finish, void *arg);
YARX_API int yarx_main_exit(void);
YARX_API int yarx_main_exit_wait(void);
YARX_API int yarx_main_wait(void);
YARX_API int yarx_mpq_this(void);
YARX_API int yarx_mpq_main(void);
YARX_API int yarx_mpq_is_main(void);
YARX_API int yarx_mpq_thrd_exist(int qid);
YARX_API int yarx_mpq_queued_count(int qid);
YARX_API int yarx_mpq_get_flags(int qid);
YARX_API int yarx_mpq_change_flags(int qid, int op, uint32_t value);
YARX_API void *yarx_mpq_get_q_arg(void);
YARX_API int yarx_mpq_set_q_arg(void *arg);
YARX_API int yarx_mpq_exec_counters(uint64_t *calls, uint64_t *timers, uint64_t *completions);
YARX_API int yarx_mpq_last_costs(uint64_t *busy_us, uint64_t *wait_us);
YARX_API int yarx_thrd_getname(uint64_t tid, char *buf, size_t len);
YARX_API int yarx_shrink_resources(void);

/* call: synchronous (inline on the caller's own queue); queue: asynchronous;
 * run: inline when qid is the caller's own id, else asynchronous. At most 64
 * words (E2BIG) or 8192 bytes (EMSGSIZE). */
YARX_API int yarx_mpq_call(int qid, int ref_id, const char *name, yarx_mpq_fn f, uintptr_t argc, ...);
YARX_API int yarx_mpq_call_args(int qid, int ref_id, const char *name, yarx_mpq_fn f, uintptr_t argc, va_list args);
YARX_API int yarx_mpq_call_argv(int qid, int ref_id, const char *name, yarx_mpq_fn f, uintptr_t argc,
                                const uintptr_t *argv);
YARX_API int yarx_mpq_call_data(int qid, int ref_id, const char *name, yarx_mpq_fn f, size_t len, const void *data);
YARX_API int yarx_mpq_queue(int qid, int done_qid, int ref_id, const char *name, yarx_mpq_fn f, uintptr_t argc, ...);
YARX_API int yarx_mpq_queue_args(int qid, int done_qid, int ref_id, const char *name, yarx_mpq_fn f,
                                 uintptr_t argc, va_list args);
YARX_API int yarx_mpq_queue_argv(int qid, int done_qid, int ref_id, const char *name, yarx_mpq_fn f,
                                 uintptr_t argc, const uintptr_t *argv);
YARX_API int yarx_mpq_queue_data(int qid, int done_qid, int ref_id, const char *name, yarx_mpq_fn f, size_t len,
                                 const void *data);
YARX_API int yarx_mpq_run(int qid, int done_qid, int ref_id, const char *name, yarx_mpq_fn f, uintptr_t argc, ...);
YARX_API int yarx_mpq_run_args(int qid, int done_qid, int ref_id, const char *name, yarx_mpq_fn f,
                               uintptr_t argc, va_list args);
YARX_API int yarx_mpq_run_argv(int qid, int done_qid, int ref_id, const char *name, yarx_mpq_fn f,
                               uintptr_t argc, const uintptr_t *argv);
YARX_API int yarx_mpq_run_data(int qid, int done_qid, int ref_id, const char *name, yarx_mpq_fn f, size_t len,
                               const void *data);
YARX_API int yarx_mpq_itc_ack(void);
YARX_API int yarx_mpq_run_func_arg(uint64_t index, uintptr_t *out);
YARX_API int yarx_mpq_run_func_data(uint64_t *len, void **data);
YARX_API int yarx_mpq_run_func_done_qid(void);
YARX_API int yarx_mpq_running_refobj(void *object);
YARX_API int yarx_perf_set_callback(yarx_perf_hook hook);

/* ------------------------------------------------------------------ */
/* Watchdog and thread accounting                                      */
/* The watchdog thread "yarx_angel" runs while a queue exists or a     */
/* thread is registered for profiling.                                 */
/* ------------------------------------------------------------------ */

/* A thread that used at least 95 % of one processor since the previous
 * pass, a second earlier (busy the whole second reads 100). */
typedef struct yarx_ovl_record {
    uint64_t tid;  /* OS thread id */
    char name[32]; /* cut to 31 characters; "<NONE>" for a thread without one */
    float cpu_pct;
} yarx_ovl_record;
/* Called on the watchdog thread after a pass that found overloaded threads,
 * with the overload-hook list's read lock held: a hook must not register or
 * unregister overload hooks (a usage error: it deadlocks), nor wait for a
 * queue's end. It may look queues up and send to them. */
typedef void (*yarx_ovl_hook)(size_t count, const yarx_ovl_record *records);

/* A hook listed twice is called twice; unregister removes every listing
 * (ENOENT when there is none). NULL: EINVAL. Queue threads (those created
 * with YARX_MPQ_NOCPU too) and profiled threads are measured. */
YARX_API int yarx_angel_ovl_register(yarx_ovl_hook fn);
YARX_API int yarx_angel_ovl_unregister(yarx_ovl_hook fn);
/* The CPU times of every queue thread not created with YARX_MPQ_NOCPU and of
 * every thread registered for profiling, summed, in microseconds; a NULL
 * pointer is skipped. */
YARX_API void yarx_get_times(uint64_t *kernel_us, uint64_t *user_us);

/* ------------------------------------------------------------------ */
/* Fds                                                                 */
/* A handle bound to one I/O queue (YARX_MPQ_IOCP): one read kept      */
/* outstanding into the fd's buffer, frames handed in place to the     */
/* data op on the queue's thread, writes sent in order. The ops run    */
/* under the fd's recursive lock and may call these exports on it.     */
/* ------------------------------------------------------------------ */

/* Read and write ops: bytes done at once, or a negated error number. ov is
 * the operation's record. On this platform a host's own op cannot leave an
 * operation pending: it does its work at once and the library reports the
 * result as the completion. */
typedef int64_t (*yarx_fd_read_fn)(intptr_t handle, void *buf, size_t len, size_t extra_size, void *ov,
                                   uintptr_t argc, uintptr_t argv[]);
typedef int64_t (*yarx_fd_write_fn)(intptr_t handle, const void *data, size_t len, size_t extra_size, void *ov,
                                    uintptr_t argc, uintptr_t argv[]);
/* Length of the first complete frame of the n bytes, 0 while none is
 * complete, negative for a broken stream. */
typedef int64_t (*yarx_fd_frame_fn)(const void *data, size_t n, uintptr_t argc, uintptr_t argv[]);
/* One frame, in place and valid during the call; len 0 is the end of input.
 * extra_area is NULL for fds without one. The result is ignored. */
typedef int (*yarx_fd_data_fn)(void *data, size_t len, uintptr_t argc, uintptr_t argv[], void *extra_area);
/* event YARX_FD_WRITABLE: the write queue has drained; a negative event: the
 * fd failed with that negated error number. The result is ignored. */
typedef int (*yarx_fd_event_fn)(intptr_t handle, int event, uintptr_t argc, uintptr_t argv[]);

/* The library's own read or write op, for yarx_mpq_add_fd. */
#define YARX_FD_DEFAULT_READ ((yarx_fd_read_fn)(uintptr_t)1)
#define YARX_FD_DEFAULT_WRITE ((yarx_fd_write_fn)(uintptr_t)1)
/* Interest bits of yarx_mpq_modify_fd. */
#define YARX_FD_IN 0x1
#define YARX_FD_OUT 0x2
#define YARX_FD_WRITABLE 1

YARX_API int yarx_mpq_add_fd(int qid, intptr_t handle, int enable, size_t max_packet, yarx_fd_read_fn read, yarx_fd_write_fn write, yarx_fd_frame_fn frame, yarx_fd_data_fn data, yarx_fd_event_fn event, uintptr_t argc, ...);
YARX_API int yarx_mpq_enable_fd(intptr_t handle);
YARX_API int yarx_mpq_disable_fd(intptr_t handle);
YARX_API int yarx_mpq_modify_fd(intptr_t handle, int events);
YARX_API int yarx_mpq_del_fd(intptr_t handle);
YARX_API int yarx_close(intptr_t handle);
YARX_API int yarx_fd_clear_err(intptr_t handle);
YARX_API int yarx_mpq_fd_arg(intptr_t handle, uintptr_t n, uintptr_t *arg);
/* len once the bytes are copied and sent or queued. */
YARX_API int64_t yarx_write(intptr_t handle, const void *data, size_t len);

/* ------------------------------------------------------------------ */
/* Sockets and addresses                                               */
/* Sockets are fds (close-on-exec; IPv6 ones IPv6-only). Addresses are */
/* the system's records, told apart by their family alone (0: none);   */
/* ports are ints kept as their low 16 bits in network byte order.     */
/* ------------------------------------------------------------------ */

/* A dual-stack pair of sockets; -1 marks an absent one. */
typedef struct ip_sk {
    intptr_t ipv4;
    intptr_t ipv6;
} ip_sk;

/* A dual-stack pair of addresses; a member with family 0 is unset. */
typedef struct ip_sk_addr {
    struct sockaddr_in ipv4;
    struct sockaddr_in6 ipv6;
} ip_sk_addr;

/* The socket calls return what the system returns and leave a failure in
 * errno, not in the error cell. */
YARX_API int yarx_socket(int family, int type, int protocol);
YARX_API int yarx_bind(int sock, const struct sockaddr *addr, int len);
YARX_API int yarx_getsockname(int sock, struct sockaddr *addr, int *len);
YARX_API int yarx_getpeername(int sock, struct sockaddr *addr, int *len);
YARX_API int yarx_getsockopt(int sock, int level, int option, char *value, int *len);
YARX_API int yarx_setsockopt(int sock, int level, int option, const char *value, int len);

/* 16 (IPv6, text with a ':') or 4 bytes written to raw, 0 when text does not parse. */
YARX_API int yarx_inet_addr_from_string(void *raw, const char *text);
/* The address text, "<Unknown af N>" for another family, empty when it does not fit. */
YARX_API char *yarx_inet_addr_str(int family, const void *raw, char *buf, size_t size);
YARX_API void yarx_ip_addr_init(ip_sk_addr *addr);
/* 28 or 16, or 0 with the record zeroed (family 0) when text does not parse. */
YARX_API int yarx_ip_sk_addr_from_string(struct sockaddr *out, const char *text, int port);
YARX_API int yarx_ip_sk_addr_init_with_port(struct sockaddr *out, int family, int port);
YARX_API int yarx_ip_sk_addr_port(const struct sockaddr *addr);
/* The address without its port. */
YARX_API char *yarx_ip_sk_addr_str(const struct sockaddr *addr, char *buf, size_t size);
YARX_API int yarx_sk_addr_len(const struct sockaddr *addr);
/* Families and addresses equal; ports, flow information and scope ids are ignored. */
YARX_API int yarx_sk_addr_ip_equal(const struct sockaddr *a, const struct sockaddr *b);

/* The number of members bound, or -1 (error cell untouched) when none was. */
YARX_API int yarx_ip_sk_bind(const ip_sk *sk, const ip_sk_addr *addr);
YARX_API int yarx_ip_sk_bind_port_only(int sock, int family, int port);
/* Closes each present socket through yarx_close and marks it absent (-1). */
YARX_API void yarx_ip_sk_close(ip_sk *sk);

/* NAT64: a /96 prefix other than 64:ff9b:: and ::ffff:0:0 (both ignored);
 * NULL clears it. Without one, IPv4 addresses map into 64:ff9b::/96. */
YARX_API void yarx_net_set_ipv6_prefix(const struct in6_addr *prefix);
/* 1 with the 12 prefix bytes written to out, 0 (out untouched) when none is set. */
YARX_API int yarx_net_get_ipv6_prefix(struct in6_addr *out);
YARX_API int yarx_ipv6_addr_nat64(const struct in6_addr *addr);
YARX_API int yarx_ipv6_addr_v4_mapped(const struct in6_addr *addr);
/* In the configured prefix, ::ffff:0:0/96 or 64:ff9b::/96. */
YARX_API int yarx_ipv6_addr_v4_compatible(const struct in6_addr *addr);
YARX_API int yarx_ipv6_sk_addr_from_ipv4(struct sockaddr_in6 *out, const struct sockaddr_in *in);
/* 0, or -1 (error cell untouched, out untouched) when in has no IPv4 form. */
YARX_API int yarx_ipv6_sk_addr_to_ipv4(struct sockaddr_in *out, const struct sockaddr *in);

/* ------------------------------------------------------------------ */
/* Socket I/O                                                          */
/* Sockets attached to an I/O queue (YARX_MPQ_IOCP) as fds: the data   */
/* and event ops run on the queue's thread under the fd lock. At most  */
/* 64 argument words (E2BIG); qid -2 is the caller's own queue.        */
/* ------------------------------------------------------------------ */

/* Datagram: one datagram per data call (len 0 is an empty datagram), its
 * sender in extra_area: a 128-byte address area, then its 32-bit length.
 * A datagram longer than max_packet is dropped and fails the fd (EMSGSIZE). */
YARX_API int yarx_mpq_add_dgram_socket(int qid, intptr_t sock, size_t max_packet, yarx_fd_data_fn data, yarx_fd_event_fn event, uintptr_t argc, ...);
/* Stream: the bytes received, or one frame per call with a frame op (max_packet
 * >= 1024 then); len 0 once the peer has closed. Attach a socket that is to
 * connect with enable 0. */
YARX_API int yarx_mpq_add_stream_socket(int qid, intptr_t sock, int enable, size_t max_packet, yarx_fd_frame_fn frame, yarx_fd_data_fn data, yarx_fd_event_fn event, uintptr_t argc, ...);
/* Listening: one 144-byte accept record per call: the accepted socket
 * (intptr_t, the host's to attach or close), the peer's address in a 128-byte
 * area, its 32-bit length (16 or 28). backlog 0 attaches without listening;
 * otherwise as yarx_mpq_listen, and a failure leaves nothing attached. */
YARX_API int yarx_mpq_add_listen_socket(int qid, intptr_t sock, int backlog, yarx_fd_data_fn accepted, yarx_fd_event_fn event, uintptr_t argc, ...);
/* Binds the socket to its family's wildcard address with port 0 and connects
 * without blocking; sends made meanwhile are queued and leave in order once
 * connected. The event op gets YARX_FD_WRITABLE on success, else the failure,
 * -ETIMEDOUT when timeout_ms (>= 0; negative: no limit) runs out first. A
 * failed call leaves the socket disabled (sends ECANCELED). */
YARX_API int yarx_mpq_connect(intptr_t sock, const struct sockaddr *to, int len, int timeout_ms);
YARX_API int yarx_mpq_listen(intptr_t sock, int backlog);
/* len once the bytes are copied and sent or queued: at most 0x8000000 bytes
 * (EMSGSIZE) and as many queued (EAGAIN); ECANCELED once disabled. */
YARX_API int64_t yarx_send(intptr_t sock, const void *data, size_t len, int flags);
/* As yarx_send, to the address of len 0..128 (EINVAL otherwise); len 0 sends
 * to the connected peer. */
YARX_API int64_t yarx_sendto(intptr_t sock, const void *data, size_t len, int flags, const struct sockaddr *to, int to_len);
/* The pair's socket for the destination (converted when only the other
 * family's socket is there, EINVAL when none fits), then as above. */
YARX_API int yarx_mpq_ip_sk_connect(const ip_sk *sk, const struct sockaddr *to, int timeout_ms);
YARX_API int64_t yarx_ip_sk_sendto(const ip_sk *sk, const void *data, size_t len, int flags, const struct sockaddr *to);

/* ------------------------------------------------------------------ */
/* Routes and network events                                           */
/* The default route of each family (the main table's unicast route   */
/* to everywhere with the lowest metric) and the events of one        */
/* subscriber queue. The state is kept only while a queue subscribes: */
/* unsubscribed, the network reads as down.                           */
/* ------------------------------------------------------------------ */

/* One route. Valid when ifindex >= 0 and the gateway's family is AF_INET or
 * AF_INET6 (a route with no gateway has the zero address of its family). */
typedef struct rt {
    int32_t ifindex;   /* -1: no route */
    int32_t iftype;    /* IANA type: 6 Ethernet, 24 loopback, 23 PPP, 71 802.11, 131 tunnel, 1 other; -1 unknown */
    char ifname[64];   /* the interface's name; its index in decimal when the interface is not known */
    int32_t cellnet;   /* 1 on a cellular network: never set on this platform */
    struct sockaddr_storage gateway; /* an IPv6 link-local one carries the interface as its scope id */
} rt;

typedef struct def_rt {
    rt ipv4;
    rt ipv6;
} def_rt;

/* Events: first and second are copies valid during the call. */
#define YARX_NET_DOWN 1       /* no route left; both empty */
#define YARX_NET_UP 2         /* first: the routes, as last known or new; second empty */
#define YARX_NET_UP_OTHER 3   /* up with other routes: first the last known, second the new */
#define YARX_NET_CHANGED 4    /* first the old routes, second the new */

/* Runs on the subscriber queue, with no lock held: it may call every
 * function of this section. The result is ignored. */
typedef int (*yarx_net_event_fn)(int event, void *arg, const def_rt *first, const def_rt *second);

/* Both routes: ifindex -1, iftype -1, empty name, cellnet 0, no gateway. */
YARX_API void yarx_init_def_rt(def_rt *routes);
/* Makes the route (both routes) invalid: ifindex -1, gateway family 0; the rest stays. */
YARX_API void yarx_invalidate_def_rt(def_rt *routes);
YARX_API void yarx_invalidate_rt(rt *route);
YARX_API int yarx_rt_valid(const rt *route);
YARX_API int yarx_def_rt_valid(const def_rt *routes);
/* 1 when both are invalid (whatever else they hold), or index, type and
 * gateway address are equal; names, ports and cellnet are not compared. */
YARX_API int yarx_same_rt(const rt *a, const rt *b);
YARX_API int yarx_same_def_rt(const def_rt *a, const def_rt *b);
/* "IPv4: [(index,name,type,cellnet:N)->gateway]" (IPv6 for an IPv6 gateway)
 * in buf, cut to size; the constant "<EMPTY RT>" for an invalid route. */
YARX_API const char *yarx_rt_str(const rt *route, char *buf, size_t size);
/* The valid routes' texts in buf, IPv4 first, joined by "; ", cut to size;
 * the constant "<EMPTY DEF_RT>" when neither is valid (buf is cleared). */
YARX_API const char *yarx_def_rt_str(const def_rt *routes, char *buf, size_t size);
/* Reads the default routes now, named from the interfaces known to the
 * subscription: the number of families found, 0..2 (0 when the read fails). */
YARX_API int yarx_get_default_rt(def_rt *routes);

/* fn: makes the calling queue the subscriber and reports the state at once
 * (event YARX_NET_UP when a route exists); every later route, address or link
 * change, and every yarx_net_route_changed, refreshes the state on that
 * queue. A thread "yarx_route" watches the changes meanwhile. NULL fn: ends
 * the subscription. EPERM from a thread without a queue, or ending from
 * another queue; EEXIST while another queue subscribes (a subscriber queue
 * that is gone counts as unsubscribed); ENOSYS without rtnetlink; EINVAL when
 * its groups are refused. */
YARX_API int yarx_subscribe_net_events(yarx_net_event_fn fn, void *arg);
/* Queues a refresh on the subscriber queue (a and b are not used): as
 * yarx_mpq_queue; EINVAL without a subscriber. */
YARX_API int yarx_net_route_changed(int a, intptr_t b);
/* 1 when no current route is valid (always, unsubscribed), else 0. */
YARX_API int yarx_network_is_down(void);
/* The current route's cellnet for AF_INET or AF_INET6; EINVAL for another
 * family or when that family has no gateway. */
YARX_API int yarx_is_mobile_net(int family);
/* A socket of type and protocol for each family with a valid current route,
 * IPv4 first; the others -1. The number made, or -1 (error cell untouched)
 * when none was. */
YARX_API int yarx_ip_sk_create(ip_sk *sk, int type, int protocol);

/* ------------------------------------------------------------------ */
/* Name resolution                                                     */
/* getaddrinfo (AI_ADDRCONFIG: only families with an address on a      */
/* non-loopback interface) on the library's resolver pool "DNSP" (8    */
/* threads, 1024 queued calls each), never on the caller's thread.     */
/* ------------------------------------------------------------------ */

/* One address found: the first addrlen bytes of addr are written. */
typedef struct resolve_entry {
    uint16_t family;
    int32_t socktype;
    int32_t protocol;
    struct sockaddr_storage addr;
    int32_t addrlen; /* 16 (IPv4) or 28 (IPv6) */
} resolve_entry;

/* Looks host up with the port's low 16 bits as its decimal service, stores
 * the IPv4 and IPv6 results in getaddrinfo's order into array (at most
 * capacity; the rest are dropped), then runs callback as a queued call on
 * done_qid holding ref_id's object (-1: none), with argc + 3 words: host,
 * the number of entries filled (0 when the lookup fails), array, then the
 * argc words. host and array are used in place: keep them until then. When
 * done_qid is gone or refuses the call, or the object is gone (then without
 * a lookup, count 0), callback runs on the "DNSP" thread with the object
 * YARX_INVALID_REFOBJ. 0 when queued. At most 55 words (E2BIG): the pool call
 * carries 9 of its own within a call's 64. EINVAL without callback, or
 * without array for a capacity above 0; EAGAIN when the "DNSP" thread chosen
 * holds 1024 calls (callback never runs then). TCP: SOCK_STREAM, IPPROTO_TCP;
 * UDP: SOCK_DGRAM, IPPROTO_UDP. */
YARX_API int yarx_tcp_resolve_host_async(int ref_id, const char *host, int port, resolve_entry *array,
                                         size_t capacity, int done_qid, yarx_mpq_fn callback, uintptr_t argc, ...);
YARX_API int yarx_tcp_resolve_host_asyncv(int ref_id, const char *host, int port, resolve_entry *array,
                                          size_t capacity, int done_qid, yarx_mpq_fn callback, uintptr_t argc,
                                          const uintptr_t *argv);
YARX_API int yarx_udp_resolve_host_async(int ref_id, const char *host, int port, resolve_entry *array,
                                         size_t capacity, int done_qid, yarx_mpq_fn callback, uintptr_t argc, ...);
YARX_API int yarx_udp_resolve_host_asyncv(int ref_id, const char *host, int port, resolve_entry *array,
                                          size_t capacity, int done_qid, yarx_mpq_fn callback, uintptr_t argc,
                                          const uintptr_t *argv);

/* ------------------------------------------------------------------ */
/* HTTP parser                                                         */
/* An incremental HTTP/1.x parser (requests and responses, as the      */
/* first bytes show). Every event reaches the one callback; an object  */
/* belongs to one thread at a time.                                    */
/* ------------------------------------------------------------------ */

typedef struct yarx_http_parser yarx_http_parser;

/* code is an event below or a parse error (1..33, the dependency's error
 * number; see yarx_http_parser_errno_name). Text pieces come in a as
 * NUL-terminated copies valid during the call only; a body piece is a pointer
 * into the data given to execute, b its length. The result is ignored. */
typedef void (*yarx_http_cb)(yarx_http_parser *p, int code, uintptr_t a, uintptr_t b);

#define YARX_HTTP_MESSAGE_BEGIN    0x1001
#define YARX_HTTP_URL              0x1002 /* a: piece of at most YARX_HTTP_URL_MAX bytes */
#define YARX_HTTP_STATUS           0x1003 /* a: piece of at most YARX_HTTP_STATUS_MAX bytes */
#define YARX_HTTP_HEADER_FIELD     0x1004 /* a: piece of at most YARX_HTTP_FIELD_MAX bytes */
#define YARX_HTTP_HEADER_VALUE     0x1005 /* a: piece of at most YARX_HTTP_VALUE_MAX bytes */
#define YARX_HTTP_HEADERS_COMPLETE 0x1006 /* once until reset or error */
#define YARX_HTTP_BODY             0x1007 /* a: bytes, b: length */
#define YARX_HTTP_MESSAGE_COMPLETE 0x1008 /* once until reset or error */
#define YARX_HTTP_CHUNK_HEADER     0x1009
#define YARX_HTTP_CHUNK_COMPLETE   0x100A

/* A longer piece is a parse error: 2 (URL), 8 (status), 3 (name), 4 (value).
 * A piece is what one execute holds of a text; a text split across executes
 * arrives as several pieces, each within the bound. */
#define YARX_HTTP_URL_MAX    2047
#define YARX_HTTP_STATUS_MAX 63
#define YARX_HTTP_FIELD_MAX  63
#define YARX_HTTP_VALUE_MAX  511

/* NULL when memory is short (error cell untouched). cb may be NULL. */
YARX_API yarx_http_parser *yarx_http_parser_create(yarx_http_cb cb, void *arg);
/* From inside the callback it takes effect when execute returns: no further
 * event is delivered and execute frees the object on its way out. */
YARX_API void yarx_http_parser_destroy(yarx_http_parser *p);
YARX_API void *yarx_http_parser_arg(yarx_http_parser *p);
/* The bytes parsed (fewer than len at an upgrade). After a parse error:
 * the callback gets its number, the object is ready for a new message and
 * the result is (size_t)-1. (size_t)-1 with EINVAL, parsing nothing, for a
 * NULL object or NULL data with len > 0. len 0 tells that the input ended. */
YARX_API size_t yarx_http_parser_execute(yarx_http_parser *p, const char *data, size_t len);
YARX_API void yarx_http_parser_reset(yarx_http_parser *p);
/* 0 between executes: an error re-initialises the object. -1 for NULL. */
YARX_API int yarx_http_parser_errno(yarx_http_parser *p);
/* The dependency's texts; a number outside 0..33 gets those of its unknown error. */
YARX_API const char *yarx_http_parser_errno_name(int err);
YARX_API const char *yarx_http_parser_errno_descr(int err);
YARX_API const char *yarx_http_parser_status_str(int status);
/* -1 until the headers are complete (since creation, reset or error). */
YARX_API int yarx_http_parser_major(yarx_http_parser *p);
YARX_API int yarx_http_parser_minor(yarx_http_parser *p);
YARX_API int yarx_http_parser_status(yarx_http_parser *p);

/* ------------------------------------------------------------------ */
/* Timers                                                              */
/* A timer belongs to one queue and fires on its thread. Intervals are */
/* milliseconds; due ticks are values of yarx_tick_now().              */
/* ------------------------------------------------------------------ */

/* now_ms points at the tick of the timer step that fired the timer. */
typedef void (*yarx_timer_fn)(int timer_id, const int64_t *now_ms, uintptr_t argc, uintptr_t argv[]);
/* Runs once, on whichever thread drops the timer's last reference. */
typedef void (*yarx_timer_dtor)(uintptr_t argc, uintptr_t argv[]);

YARX_API int yarx_mpq_create_timer(int qid, int64_t interval_ms, yarx_timer_fn f,
                                   yarx_timer_dtor dtor, uintptr_t argc, ...);
YARX_API int yarx_mpq_create_oneshot_timer(int qid, yarx_timer_fn f,
                                           yarx_timer_dtor dtor, uintptr_t argc, ...);
YARX_API int yarx_mpq_set_timer(int qid, int64_t interval_ms, yarx_timer_fn f,
                                yarx_timer_dtor dtor, uintptr_t argc, ...);
YARX_API int yarx_mpq_set_oneshot_timer(int qid, int64_t due_tick, yarx_timer_fn f,
                                        yarx_timer_dtor dtor, uintptr_t argc, ...);
YARX_API int yarx_mpq_resched_timer(int timer_id, int64_t interval_ms);
YARX_API int yarx_mpq_resched_oneshot_timer(int timer_id, int64_t due_tick);
YARX_API int yarx_mpq_cancel_timer(int timer_id);
YARX_API int yarx_mpq_kill_timer(int timer_id);
YARX_API int yarx_mpq_timer_active(int timer_id, int *active);
YARX_API int yarx_mpq_timer_arg(int timer_id, uintptr_t n, uintptr_t *arg);
YARX_API int yarx_mpq_timer_interval(int timer_id, int64_t *interval_ms);

/* ------------------------------------------------------------------ */
/* Reference objects                                                   */
/* Objects reached by id; f runs with the object held (hold), read-    */
/* locked (read) or write-locked (write) and gets the owner argument.  */
/* ------------------------------------------------------------------ */

struct refobj;

typedef void (*yarx_ref_fn)(void *arg, uintptr_t argc, uintptr_t argv[]);
typedef void (*yarx_ref_dtor_fn)(void *arg);

YARX_API int yarx_ref_create(void *arg, yarx_ref_dtor_fn dtor, int track, int recursive);
YARX_API int yarx_ref_hold(int id, yarx_ref_fn f, uintptr_t argc, ...);
YARX_API int yarx_ref_hold_args(int id, yarx_ref_fn f, uintptr_t argc, va_list args);
YARX_API int yarx_ref_hold_argv(int id, yarx_ref_fn f, uintptr_t argc, uintptr_t argv[]);
YARX_API int yarx_ref_read(int id, yarx_ref_fn f, uintptr_t argc, ...);
YARX_API int yarx_ref_read_args(int id, yarx_ref_fn f, uintptr_t argc, va_list args);
YARX_API int yarx_ref_read_argv(int id, yarx_ref_fn f, uintptr_t argc, uintptr_t argv[]);
YARX_API int yarx_ref_write(int id, yarx_ref_fn f, uintptr_t argc, ...);
YARX_API int yarx_ref_write_args(int id, yarx_ref_fn f, uintptr_t argc, va_list args);
YARX_API int yarx_ref_write_argv(int id, yarx_ref_fn f, uintptr_t argc, uintptr_t argv[]);
YARX_API int yarx_ref_locked(int id);
YARX_API int yarx_ref_destroy(int id, int remove);
YARX_API int yarx_refobj_read(struct refobj *obj, yarx_ref_fn f, uintptr_t argc, ...);
YARX_API int yarx_refobj_read_args(struct refobj *obj, yarx_ref_fn f, uintptr_t argc, va_list args);
YARX_API int yarx_refobj_read_argv(struct refobj *obj, yarx_ref_fn f, uintptr_t argc, uintptr_t argv[]);
YARX_API void *yarx_refobj_arg(struct refobj *obj);
YARX_API int yarx_refobj_id(struct refobj *obj);

/* ------------------------------------------------------------------ */
/* Queue pools                                                         */
/* Up to max queue threads that share work: each pool call goes to the */
/* least-loaded thread (queued calls plus pool callers in flight),     */
/* started on demand while every thread is busy. The results are the   */
/* id of the queue used. Pool threads are system queues named          */
/* "<pool>.<slot>".                                                    */
/* ------------------------------------------------------------------ */

struct mpqp;

/* Runs on each pool thread as it starts (negative fails the start) and as it ends. */
typedef int (*yarx_mpqp_thread_fn)(void *arg);

/* max 1..65536 threads; flags the host's queue flags (below 0x10000); prio the
 * threads' priority level; max_queued 1..1000000 calls per thread; idle_sec
 * 1..715827882, or negative to keep idle threads. No thread starts here. */
YARX_API struct mpqp *yarx_mpqp_create(int max, int flags, int prio, int max_queued, int idle_sec, const char *name,
                                       yarx_mpqp_thread_fn init, yarx_mpqp_thread_fn fini, void *arg);
/* Nothing for the built-in pools; otherwise stops every thread (waiting when
 * wait is not 0, except for the caller's own) and frees the pool. */
YARX_API void yarx_mpqp_destroy(struct mpqp *pool, int wait);
/* Stops the least-used thread (the later slot among equals); EPERM when there
 * is none or it is handed out by yarx_mpq_alloc. */
YARX_API int yarx_mpqp_shrink(struct mpqp *pool);
YARX_API void yarx_mpqp_shrink_all(struct mpqp *pool, int wait);

/* As yarx_mpq_call, yarx_mpq_queue and yarx_mpq_run on the chosen thread. */
YARX_API int yarx_mpqp_call(struct mpqp *pool, int objid, const char *name, yarx_mpq_fn f, uintptr_t argc, ...);
YARX_API int yarx_mpqp_call_args(struct mpqp *pool, int objid, const char *name, yarx_mpq_fn f, uintptr_t argc,
                                 va_list args);
YARX_API int yarx_mpqp_call_argv(struct mpqp *pool, int objid, const char *name, yarx_mpq_fn f, uintptr_t argc,
                                 const uintptr_t *argv);
YARX_API int yarx_mpqp_call_data(struct mpqp *pool, int objid, const char *name, yarx_mpq_fn f, size_t len,
                                 const void *data);
YARX_API int yarx_mpqp_queue(struct mpqp *pool, int dq, int objid, const char *name, yarx_mpq_fn f, uintptr_t argc,
                             ...);
YARX_API int yarx_mpqp_queue_args(struct mpqp *pool, int dq, int objid, const char *name, yarx_mpq_fn f,
                                  uintptr_t argc, va_list args);
YARX_API int yarx_mpqp_queue_argv(struct mpqp *pool, int dq, int objid, const char *name, yarx_mpq_fn f,
                                  uintptr_t argc, const uintptr_t *argv);
YARX_API int yarx_mpqp_queue_data(struct mpqp *pool, int dq, int objid, const char *name, yarx_mpq_fn f, size_t len,
                                  const void *data);
YARX_API int yarx_mpqp_run(struct mpqp *pool, int dq, int objid, const char *name, yarx_mpq_fn f, uintptr_t argc, ...);
YARX_API int yarx_mpqp_run_args(struct mpqp *pool, int dq, int objid, const char *name, yarx_mpq_fn f,
                                uintptr_t argc, va_list args);
YARX_API int yarx_mpqp_run_argv(struct mpqp *pool, int dq, int objid, const char *name, yarx_mpq_fn f,
                                uintptr_t argc, const uintptr_t *argv);
YARX_API int yarx_mpqp_run_data(struct mpqp *pool, int dq, int objid, const char *name, yarx_mpq_fn f, size_t len,
                                const void *data);
/* The barrier: f runs once, on the thread that reaches it last, after every
 * call queued to any pool thread before it (an empty pool starts one); then
 * its done run on dq as for a queued call. 0. At most 64 words (E2BIG). */
YARX_API int yarx_mpqp_pool_tail_queue(struct mpqp *pool, int dq, int objid, const char *name, yarx_mpq_fn f,
                                       uintptr_t argc, ...);
YARX_API int yarx_mpqp_pool_tail_queue_args(struct mpqp *pool, int dq, int objid, const char *name, yarx_mpq_fn f,
                                            uintptr_t argc, va_list args);
YARX_API int yarx_mpqp_pool_tail_queue_argv(struct mpqp *pool, int dq, int objid, const char *name, yarx_mpq_fn f,
                                            uintptr_t argc, const uintptr_t *argv);

/* The built-in pools, empty at load: "CPUP" and "GPUP" (one thread per
 * processor), "GENP" (two per processor), "LTWP" (64, idle threads stop
 * after 3 s; their calls do not lock objects). */
YARX_API struct mpqp *yarx_cpup(void);
YARX_API struct mpqp *yarx_gpup(void);
YARX_API struct mpqp *yarx_genp(void);
YARX_API struct mpqp *yarx_ltwp(void);
/* Hands out a "GENP" thread, preferring one not handed out yet: its queue
 * id. The thread keeps serving pool calls; shrinking one thread spares it
 * until yarx_mpq_free, which fails with EINVAL for no "GENP" thread and
 * EPERM for one not handed out. */
YARX_API int yarx_mpq_alloc(void);
YARX_API int yarx_mpq_free(int qid);

/* ------------------------------------------------------------------ */
/* Tasks                                                               */
/* Reference objects that run operations on the pools and complete     */
/* them in submission order on a done queue. Types: 0 "CPUP", 1 "GPUP",*/
/* 2 "GENP", 3 "LTWP" (do phase on that pool), 4 asynchronous (started */
/* on a "GENP" thread, ended by the host's completion report).         */
/* ------------------------------------------------------------------ */

/* Operation phases. */
#define YARX_TASK_DO 0
#define YARX_TASK_DONE 1
#define YARX_TASK_DISCARDED 2

/* An operation: task is the task's record, or YARX_INVALID_REFOBJ in the
 * discarded calls made once the task or its done queue is gone or the task
 * was cleared; seq is 0 for an operation that never launched. Exclusive
 * operations get phase 1 and seq 0 when they run. */
typedef void (*yarx_task_fn)(struct refobj *task, int phase, int64_t seq, uintptr_t argc, uintptr_t argv[]);
/* Type 4: called once per started operation on the task's "AsyncObjectWait"
 * thread, after its do phase, with its number and arguments. */
typedef void (*yarx_task_wait_fn)(struct refobj *task, int64_t seq, uintptr_t argc, uintptr_t argv[]);
/* Prepared op: flag 0 asks for its work, 1 says it is cancelled; negative fails it. */
typedef int (*yarx_task_prepared_fn)(int flag, uintptr_t argc, uintptr_t argv[]);
/* Resume function: flag 0 success, 1 failure. */
typedef void (*yarx_task_resume_fn)(int flag, uintptr_t argc, uintptr_t argv[]);

/* done_q: the fixed done queue (bit 15 set, such as -1: none); propagate
 * needs one. wait_f only with type 4. The task's id. */
YARX_API int yarx_task_create(void *arg, void (*dtor)(void *), int type, int serial, int done_q, int propagate,
                              yarx_task_wait_fn wait_f);
/* With a fixed done queue only from that queue's thread. A synchronous
 * operation takes at most 59 words (EPERM beyond), the variadic forms at
 * most 64 (E2BIG); a type-4 operation of a task with a wait function at
 * most 62 (E2BIG). */
YARX_API int yarx_task_exec(int id, const char *name, yarx_task_fn f, uintptr_t argc, ...);
YARX_API int yarx_task_exec_args(int id, const char *name, yarx_task_fn f, uintptr_t argc, va_list args);
YARX_API int yarx_task_exec_argv(int id, const char *name, yarx_task_fn f, uintptr_t argc, uintptr_t argv[]);
/* Runs f alone: at once when nothing is in flight, else after the last done
 * phase and before any waiting operation. */
YARX_API int yarx_task_exclusive_exec(int id, yarx_task_fn f, uintptr_t argc, ...);
YARX_API int yarx_task_exclusive_exec_args(int id, yarx_task_fn f, uintptr_t argc, va_list args);
YARX_API int yarx_task_exclusive_exec_argv(int id, yarx_task_fn f, uintptr_t argc, uintptr_t argv[]);
/* Discards everything queued, waiting, in flight or buffered; the task stays
 * usable (one with a wait function gets a new "AsyncObjectWait" queue). */
YARX_API int yarx_task_clear(int id);
YARX_API int yarx_task_get_type(int id);
YARX_API int yarx_task_waiting_ops_count(int id);
YARX_API int yarx_task_remove_waiting_ops_head(int id);
/* On a queue thread: f runs when the next operation of a propagate task
 * submitted from this call launches; frame is an address in the caller's
 * stack frame. */
YARX_API int yarx_task_prepare(void *frame, const char *name, yarx_task_prepared_fn f, uintptr_t argc, ...);
YARX_API int yarx_task_prepare_args(void *frame, const char *name, yarx_task_prepared_fn f, uintptr_t argc,
                                    va_list args);
YARX_API int yarx_task_prepare_argv(void *frame, const char *name, yarx_task_prepared_fn f, uintptr_t argc,
                                    uintptr_t argv[]);
/* On a queue thread: f runs once every propagate operation submitted from
 * this call has completed, at once when none was. */
YARX_API int yarx_task_resume(void *frame, const char *name, yarx_task_resume_fn f, uintptr_t argc, ...);
YARX_API int yarx_task_resume_args(void *frame, const char *name, yarx_task_resume_fn f, uintptr_t argc,
                                   va_list args);
YARX_API int yarx_task_resume_argv(void *frame, const char *name, yarx_task_resume_fn f, uintptr_t argc,
                                   uintptr_t argv[]);
/* Type 4: the end of the oldest operation in flight, or of operation seq
 * (0: the oldest); a number not in flight completes nothing. */
YARX_API int yarx_task_async_done(int id);
YARX_API int yarx_task_async_done_opaque(int id, int64_t seq);

/* ------------------------------------------------------------------ */
/* Inputs                                                              */
/* Reference objects that run the host's calls on one queue thread:   */
/* the fixed queue given at creation, or (no valid id) a "GENP" thread */
/* borrowed while there is work. Destroyed with yarx_ref_destroy.      */
/* ------------------------------------------------------------------ */

/* input is the input's record, or YARX_INVALID_REFOBJ when a waiting call
 * is discarded after the input is gone; discarded is 1 for a call that
 * was removed or discarded instead of run. */
typedef void (*yarx_input_fn)(struct refobj *input, int discarded, uintptr_t argc, uintptr_t argv[]);

/* max_waitings 0: each submission is a synchronous call that returns once
 * f has run; otherwise submissions return at once and up to max_waitings
 * calls wait, run one at a time, oldest first. The input's id. */
YARX_API int yarx_input_create(void *arg, void (*dtor)(void *arg), uintptr_t max_waitings, int qid);
/* 0. ENOENT unknown id, EINVAL destroyed or not an input; with a waiting
 * list EBUSY when max_waitings calls wait and EAGAIN when the thread's
 * queue has no room (a sender never waits for it). A synchronous call
 * takes at most 63 words (E2BIG); the variadic forms at most 64, the _argv
 * form of a waiting input has no bound of its own. */
YARX_API int yarx_input_exec(int id, const char *name, yarx_input_fn f, uintptr_t argc, ...);
YARX_API int yarx_input_exec_args(int id, const char *name, yarx_input_fn f, uintptr_t argc, va_list args);
YARX_API int yarx_input_exec_argv(int id, const char *name, yarx_input_fn f, uintptr_t argc, uintptr_t argv[]);
/* Calls the oldest waiting function with discarded 1 on the caller's
 * thread: 0; ENOENT when none waits, EINVAL without a waiting list. */
YARX_API int yarx_input_remove_waitings_head(int id);
/* Calls waiting; ENOENT without a waiting list. */
YARX_API int yarx_input_waitings_count(int id);

/* ------------------------------------------------------------------ */
/* Call queues                                                         */
/* Reference objects holding a FIFO of entries that run one at a time, */
/* in order, on one target thread: the fixed queue given at creation,  */
/* or (no valid id) a "GENP" thread borrowed while there is work.      */
/* ------------------------------------------------------------------ */

/* cq is the object's record, or YARX_INVALID_REFOBJ for an entry discarded
 * once the object is gone; discarded is 1 for an entry cleared instead of
 * run; queued_ms is the tick (ms) at which the entry was appended. */
typedef void (*yarx_queue_fn)(struct refobj *cq, int discarded, const int64_t *queued_ms, uintptr_t argc,
                              uintptr_t argv[]);

YARX_API int yarx_queue_create(void *arg, void (*dtor)(void *arg), int qid);
/* add returns once the entry is queued, call once it has run (running the
 * entries before it), run runs the pending entries inline when called on
 * the target thread and is add otherwise. 0. ENOENT unknown id, EPERM
 * destroyed, EINVAL not a call queue, EAGAIN at the limit of entries; the
 * variadic forms take at most 64 words (E2BIG). */
YARX_API int yarx_queue_add(int id, const char *name, yarx_queue_fn f, uintptr_t argc, ...);
YARX_API int yarx_queue_add_args(int id, const char *name, yarx_queue_fn f, uintptr_t argc, va_list args);
YARX_API int yarx_queue_add_argv(int id, const char *name, yarx_queue_fn f, uintptr_t argc, uintptr_t argv[]);
YARX_API int yarx_queue_call(int id, const char *name, yarx_queue_fn f, uintptr_t argc, ...);
YARX_API int yarx_queue_call_args(int id, const char *name, yarx_queue_fn f, uintptr_t argc, va_list args);
YARX_API int yarx_queue_call_argv(int id, const char *name, yarx_queue_fn f, uintptr_t argc, uintptr_t argv[]);
YARX_API int yarx_queue_run(int id, const char *name, yarx_queue_fn f, uintptr_t argc, ...);
YARX_API int yarx_queue_run_args(int id, const char *name, yarx_queue_fn f, uintptr_t argc, va_list args);
YARX_API int yarx_queue_run_argv(int id, const char *name, yarx_queue_fn f, uintptr_t argc, uintptr_t argv[]);
/* Calls every pending entry with discarded 1 on the caller's thread: their
 * number. EINVAL destroyed. */
YARX_API int yarx_queue_clear(int id);
/* Pending entries (low 32 bits), also of a destroyed object. */
YARX_API int yarx_queue_count(int id);
/* The most pending entries, compared unsigned (a negative max is a large
 * limit); EINVAL for 0. */
YARX_API int yarx_queue_set_max(int id, int max);
/* Inside an entry function on the target thread: word i of the entry this
 * thread runs for the object, into *out when out is not NULL. EINVAL on a
 * thread without a queue or for no call queue, EPERM off the target or
 * outside an entry, ENOENT for i not below its count. */
YARX_API int yarx_queue_run_func_arg(int id, uintptr_t i, uintptr_t *out);

/* ------------------------------------------------------------------ */
/* Files                                                               */
/* Plain calls on the platform's file descriptors, and asynchronous    */
/* read, write and seek: the operations of one handle run one at a     */
/* time in submission order on "LTWP" threads, their callbacks in that */
/* order on "GENP" threads.                                            */
/* ------------------------------------------------------------------ */

/* flags & 3: 0 read, 1 write, 2 both (3 is refused); 0x100 create, 0x200
 * truncate, 0x400 exclusive (with create: only a new file; truncate needs
 * write access). Opened close-on-exec with mode 0666 (less the umask); the
 * mode argument is ignored. The descriptor, or -1 with the error cell left
 * alone. */
YARX_API intptr_t yarx_file_open(const char *path, int flags, ...);
/* Bytes moved (at most 0x7ffff000 per call). EBADF for a closed handle. */
YARX_API int64_t yarx_file_read(intptr_t handle, void *buf, size_t size);
YARX_API int64_t yarx_file_write(intptr_t handle, const void *data, size_t size);
/* whence 0 start, 1 current, 2 end (else EINVAL). A seek that succeeds
 * returns the low 32 bits of the new position, whatever they read as. */
YARX_API int yarx_file_lseek(intptr_t handle, int offset, int whence);
/* The size, or -1 with the error cell left alone. */
YARX_API int64_t yarx_file_size(intptr_t handle);
/* 0. Of a handle with asynchronous operations, the waiting ones are
 * discarded (their callbacks run here), the one in progress ends
 * discarded, and the descriptor is closed once none runs; calls on the
 * handle get EBADF from now on. EINVAL for the handle of a queue's fd
 * object, which stays as it is. */
YARX_API int yarx_file_close(intptr_t handle);

/* Callbacks: discarded 1 when the handle was closed first (result and
 * buffer then as far as the operation got: a read that never ran has a
 * NULL buffer and its size as result). result: bytes moved, or the new
 * position's low 32 bits, or a negated error number. The read buffer is
 * valid during the call only. */
typedef void (*yarx_file_read_cb)(int discarded, intptr_t handle, int64_t result, void *buffer, uintptr_t argc,
                                  uintptr_t argv[]);
typedef void (*yarx_file_write_cb)(int discarded, intptr_t handle, int64_t result, uintptr_t argc,
                                   uintptr_t argv[]);
typedef void (*yarx_file_lseek_cb)(int discarded, intptr_t handle, int32_t result, uintptr_t argc,
                                   uintptr_t argv[]);

/* 0 once queued. EINVAL for no read callback, NULL data with a size, or a
 * queue's fd object; EBADF for a closed handle; EPERM above 55 words;
 * ENOMEM when the data cannot be copied. */
YARX_API int yarx_file_aread(intptr_t handle, size_t size, yarx_file_read_cb cb, uintptr_t argc, ...);
YARX_API int yarx_file_aread_args(intptr_t handle, size_t size, yarx_file_read_cb cb, uintptr_t argc,
                                  va_list args);
YARX_API int yarx_file_aread_argv(intptr_t handle, size_t size, yarx_file_read_cb cb, uintptr_t argc,
                                  uintptr_t argv[]);
YARX_API int yarx_file_awrite(intptr_t handle, const void *data, size_t size, yarx_file_write_cb cb,
                              uintptr_t argc, ...);
YARX_API int yarx_file_awrite_args(intptr_t handle, const void *data, size_t size, yarx_file_write_cb cb,
                                   uintptr_t argc, va_list args);
YARX_API int yarx_file_awrite_argv(intptr_t handle, const void *data, size_t size, yarx_file_write_cb cb,
                                   uintptr_t argc, uintptr_t argv[]);
/* A whence outside 0..2 reaches the callback as -EINVAL. */
YARX_API int yarx_file_alseek(intptr_t handle, int offset, int whence, yarx_file_lseek_cb cb, uintptr_t argc, ...);
YARX_API int yarx_file_alseek_args(intptr_t handle, int offset, int whence, yarx_file_lseek_cb cb, uintptr_t argc,
                                   va_list args);
YARX_API int yarx_file_alseek_argv(intptr_t handle, int offset, int whence, yarx_file_lseek_cb cb, uintptr_t argc,
                                   uintptr_t argv[]);

/* ------------------------------------------------------------------ */
/* Red-black tree (intrusive; the caller owns memory and locking)      */
/* ------------------------------------------------------------------ */

struct rb_node {
    uintptr_t parent_color; /* parent pointer; bit 0 is the colour (1 black) */
    struct rb_node *right;
    struct rb_node *left;
};

/* Negative, 0 or positive as node sorts before, with or after the key; the
 * key comes from other, or from args when other is NULL. */
typedef int (*rb_cmp_func)(struct rb_node *node, struct rb_node *other, va_list args);
/* A walk stops at once when the callback returns non-zero. */
typedef int (*rb_walk_func)(struct rb_node *node, void *arg);

struct rb_root {
    struct rb_node *node;
    rb_cmp_func cmp;
    int64_t count;
};

typedef struct rb_node rb_node;
typedef struct rb_root rb_root;

YARX_API void yarx_rb_root_init(struct rb_root *root, rb_cmp_func cmp);
YARX_API void yarx_rb_insert_node(struct rb_root *root, struct rb_node *node, ...);
YARX_API struct rb_node *yarx_find_rb_node(struct rb_root *root, struct rb_node *other, ...);
YARX_API struct rb_node *yarx_vfind_rb_node(struct rb_root *root, struct rb_node *other, va_list args);
YARX_API struct rb_node *yarx_rb_remove(struct rb_root *root, struct rb_node *other, ...);
YARX_API void yarx_rb_erase(struct rb_root *root, struct rb_node *node);
YARX_API struct rb_node **yarx_find_rb_links(struct rb_root *root, struct rb_node **parent,
                                             struct rb_node **prev, struct rb_node **next,
                                             struct rb_node *other, ...);
YARX_API struct rb_node **yarx_vfind_rb_links(struct rb_root *root, struct rb_node **parent,
                                              struct rb_node **prev, struct rb_node **next,
                                              struct rb_node *other, va_list args);
YARX_API void yarx_rb_traverse_dlr(struct rb_root *root, rb_walk_func fn, void *arg);
YARX_API void yarx_rb_traverse_ldr(struct rb_root *root, rb_walk_func fn, void *arg);
YARX_API void yarx_rb_traverse_lrd(struct rb_root *root, rb_walk_func fn, void *arg);
YARX_API void yarx_rb_traverse_rdl(struct rb_root *root, rb_walk_func fn, void *arg);

/* ------------------------------------------------------------------ */
/* Packet buffers                                                      */
/* A psb is a window of payload bytes [data, data + len) inside a      */
/* buffer [buf, buf + size), with headroom in front of it and tailroom */
/* behind; psbs chain through next into one message. A chain is used   */
/* by one thread at a time.                                            */
/* ------------------------------------------------------------------ */

/* flags: the buffer belongs to the host and the library never frees it. */
#define YARX_PSB_USER_BUF 0x800000u

/* The record is always the library's: made by an alloc call, freed by
 * yarx_free_psb_list. A psb from yarx_alloc_psb owns its buffer, and a buffer
 * attached to it later becomes the library's (so it must come from
 * yarx_malloc); a psb from yarx_alloc_user_psb never frees its buffer, nor one
 * attached to it later. Buffers stay below 2 GiB. */
struct psb {
    uint8_t *data;     /* start of the payload, inside the buffer */
    size_t len;        /* payload bytes */
    struct psb *next;  /* next psb of the chain, NULL at its end */
    uint8_t *buf;      /* start of the buffer, NULL when there is none */
    size_t size;       /* buffer bytes, 0 when there is none */
    uint32_t flags;    /* YARX_PSB_USER_BUF or 0 */
};

typedef struct psb psb;

/* A new, empty psb alone, with a library buffer of size bytes (none for 0):
 * E2BIG above 256 MiB, ENOMEM. */
YARX_API struct psb *yarx_alloc_psb(size_t size);
/* A new, empty psb alone over the host's buf of size bytes (none for 0):
 * EINVAL for a NULL buf with a size, E2BIG for 2 GiB or more, ENOMEM. */
YARX_API struct psb *yarx_alloc_user_psb(void *buf, size_t size);
/* Frees every psb from psb on, with each buffer that is the library's; NULL
 * does nothing. */
YARX_API void yarx_free_psb_list(struct psb *psb);
/* Puts buf (size bytes) in place of the psb's buffer, empty: 0; with size 0
 * the psb is left without one and buf is not kept. The old buffer is freed
 * when it is the library's, unless buf is that same buffer with a size (one
 * resized in place with yarx_realloc). EINVAL for a NULL psb or a NULL buf
 * with a size, E2BIG for 2 GiB or more; nothing changes then. */
YARX_API int yarx_psb_attach_buf(struct psb *psb, void *buf, size_t size);
/* Frees the buffer when it is the library's; the psb is left without one.
 * NULL does nothing. */
YARX_API void yarx_psb_detach_buf(struct psb *psb);
/* These five require a psb (never NULL). headroom: data - buf; tailroom:
 * buf + size - data - len; single: 1 when next is NULL. */
YARX_API uint8_t *yarx_psb_data(const struct psb *psb);
YARX_API size_t yarx_psb_len(const struct psb *psb);
YARX_API int yarx_psb_headroom(const struct psb *psb);
YARX_API int yarx_psb_tailroom(const struct psb *psb);
YARX_API int yarx_psb_single(const struct psb *psb);
/* Payload bytes from psb to the end of the chain; 0 for NULL. */
YARX_API size_t yarx_psb_total_len(const struct psb *psb);
/* Empties every psb from psb on, all room behind the payload; NULL does
 * nothing. */
YARX_API void yarx_psb_reset(struct psb *psb);
/* The window moves: push grows the payload n bytes to the front and returns
 * the new data; put grows it at the end and returns where the n new bytes go;
 * pull drops n bytes from the front and returns the new data; get takes them
 * and returns where they start; peek returns data. ENOSPC without the room or
 * payload (a negative push too), EINVAL for a NULL psb; nothing changes then.
 * On a psb without buffer n = 0 gives NULL with the error cell set to 0. */
YARX_API uint8_t *yarx_psb_push(struct psb *psb, int n);
YARX_API uint8_t *yarx_psb_put(struct psb *psb, unsigned int n);
YARX_API uint8_t *yarx_psb_pull(struct psb *psb, unsigned int n);
YARX_API uint8_t *yarx_psb_get(struct psb *psb, unsigned int n);
YARX_API uint8_t *yarx_psb_peek(struct psb *psb, unsigned int n);
/* Headroom of n bytes on an empty psb: 0; EPERM when it holds payload,
 * ENOSPC beyond the buffer's end, EINVAL for a NULL psb. */
YARX_API int yarx_psb_reserve(struct psb *psb, unsigned int n);
/* Takes up to n payload bytes along the chain into dst: the count (0 for a
 * NULL psb); (size_t)-1 with EINVAL for a NULL dst with n above 0. Emptied
 * psbs stay in the chain. */
YARX_API size_t yarx_psb_read(struct psb *psb, void *dst, size_t n);
/* Appends n bytes along the chain from psb on, behind each payload, then in
 * new 4096-byte library psbs linked at its end: n, or the count written when
 * memory ran out after some bytes; ENOMEM before any, EINVAL for a NULL psb
 * or a NULL src with n above 0. */
YARX_API intptr_t yarx_psb_write(struct psb *psb, const void *src, size_t n);
/* Overwrites n bytes at offset off of the chain's buffers taken as one run
 * (the payload bounds play no part): 1 when all n were written (also for
 * n = 0), 0 when the chain ended first, after writing what fitted (0 for a
 * NULL psb); EINVAL for a NULL src with n above 0. */
YARX_API int yarx_psb_modify(struct psb *psb, size_t off, const void *src, size_t n);

/* ------------------------------------------------------------------ */
/* Modules                                                             */
/* Entry points registered under a name. A get of a name not yet       */
/* registered loads the companion library "lib<name>.so" (from this    */
/* library's folder, else through the system's search), which is to    */
/* register it while it loads; companions are never unloaded.          */
/* ------------------------------------------------------------------ */

struct yarx_module;

typedef int (*yarx_module_fn)(uintptr_t argc, uintptr_t argv[]);

/* name is kept, not copied: it must stay valid and unchanged until unregistered. */
YARX_API int yarx_module_register(const char *name, yarx_module_fn fn);
/* Returns once every holder has put the module (EBUSY from inside its own entry). */
YARX_API int yarx_module_unregister(const char *name);
/* The module, held until yarx_module_put; NULL with the error cell untouched
 * when it stays unregistered. A name of more than 127 bytes or with a '/'
 * loads nothing. */
YARX_API struct yarx_module *yarx_module_get(const char *name);
YARX_API void yarx_module_put(struct yarx_module *module);
/* The entry's result, unchanged; at most 64 words (E2BIG) in the first two. */
YARX_API int yarx_module_call(struct yarx_module *module, uintptr_t argc, ...);
YARX_API int yarx_module_call_args(struct yarx_module *module, uintptr_t argc, va_list args);
YARX_API int yarx_module_call_argv(struct yarx_module *module, uintptr_t argc, uintptr_t argv[]);

/* ------------------------------------------------------------------ */
/* Module code ranges                                                  */
/* The host names its own modules by one code address in each; crash   */
/* dumps and the profiler consult the ".text" range registered.        */
/* ------------------------------------------------------------------ */

/* 0; EEXIST when the module is registered already; EINVAL for an address
 * in no loaded module's ".text" (nothing added). tag is kept, never read. */
YARX_API int yarx_so_register(void *tag, const void *addr);

/* ------------------------------------------------------------------ */
/* Profiler                                                            */
/* During a sampling window the watchdog samples, once a millisecond,  */
/* the instruction address of every queue thread not asleep in its     */
/* wait and of every registered thread, and counts it per address of   */
/* the loaded modules' ".text" sections: counter 0 for samples with    */
/* flag 1 (queue threads; registered threads whose registration came   */
/* from a module named with yarx_so_register), counter 1 for flag 0.   */
/* Counters are 32-bit and wrap.                                       */
/* ------------------------------------------------------------------ */

/* One counter: the sampled address is code_start + offset in the section
 * of module_file. The walk's last call has module_file NULL, the walk's
 * flags in flag and 0 elsewhere. Called on the walking thread with the
 * counters' locks held, while the watchdog's sampling may wait for them
 * holding the queue table: it must not call the profiler's functions nor
 * create, end or send to queues. Keep it short. */
typedef void (*yarx_profile_data_fn)(const char *module_file, uintptr_t code_start, uint32_t offset, int flag,
                                     uint32_t count, void *arg);

/* Reports every non-zero counter that flags select (bit 0: counter 0, as
 * flag 1; bit 1: counter 1, as flag 0; other bits select nothing) and that
 * is at least threshold (0: any), sections in no set order, each section's
 * addresses ascending, a counter 0 before the counter 1 of one address;
 * then the last call. A NULL fn: no call at all. */
YARX_API void yarx_profile_data(yarx_profile_data_fn fn, uint32_t flags, uint32_t threshold, void *arg);
/* Zeroes every counter and forgets every thread's window times; 0. */
YARX_API int yarx_profile_reset(void);
/* A reset, then a sampling window of ms milliseconds (negative: until
 * stopped; 0: none). Nothing while a window is open or no watchdog runs. */
YARX_API void yarx_profile_start(int ms);
YARX_API void yarx_profile_stop(void);
/* Frees every counter: the next sample of an address counts from 1. */
YARX_API void yarx_profile_free(void);
/* The last window's length in ms; EBUSY while one is open, ESRCH when none
 * has ended yet. */
YARX_API int64_t yarx_profile_period(void);
/* Registers the calling thread, which must not be a queue thread (EPERM),
 * for sampling under a copy of name (NULL: EINVAL); EEXIST when it is
 * registered already; ENOMEM. Its samples carry flag 1 when this call was
 * made from a module named with yarx_so_register, else 0. The thread leaves
 * at its exit. Sampled threads are interrupted by a signal, so their own
 * system calls may fail with EINTR. */
YARX_API int yarx_profile_register_this(const char *name);
/* Forgets every registered thread. */
YARX_API void yarx_profile_clear_registered(void);
/* Writes what the counters hold, as yarx_profile_data selects it, into a new
 * (or truncated) file at path: the sampled threads with their window's CPU
 * times, the modules and symbols the samples lie in, the samples heaviest
 * first; then resets the profiler as yarx_profile_reset does. Nothing is
 * reported: a NULL path or one that cannot be opened writes nothing, and when
 * memory runs short the file is left empty. */
YARX_API void yarx_profile_dump(const char *path, uint32_t flags, uint32_t threshold);

/* ------------------------------------------------------------------ */
/* Crash and stall dumps                                               */
/* Minidumps of crashes that concern the registered modules, and of    */
/* queue threads stalled for about nine seconds, written into a        */
/* directory the host names as "<dir>/<uuid>.dmp".                      */
/* ------------------------------------------------------------------ */

/* Handed to the dump callback after a dump was written; valid during the
 * call only. A dump caused by SIGABRT, SIGINT or SIGTERM is written but not
 * reported. */
typedef struct yarx_xdump_record {
    const char *dump_path; /* the file's full path, UTF-8, in 260 bytes */
    int32_t type;          /* 0 crash dump, 1 stall dump */
    void *fault_address;   /* the faulting instruction; a stall: the thread's */
    void *module_base;     /* the loaded module that holds fault_address */
    void *module_end;      /* just past it */
} yarx_xdump_record;
/* Called on the crash kit's dump thread (crash dumps) or on the watchdog
 * (stall dumps), one call at a time. */
typedef void (*yarx_xdump_fn)(const yarx_xdump_record *record);

/* 0, or 5 when dumps are attached already (or their dump thread cannot
 * start); no error number is set. dir NULL:
 * every handler goes in but no dump is ever written; a dir whose dump paths
 * would pass 259 bytes writes none either. fn NULL: a callback that does
 * nothing. */
YARX_API int yarx_xdump_attach(const char *dir, yarx_xdump_fn fn);
/* 0, or 5 when nothing is attached; no error number is set. */
YARX_API int yarx_xdump_detach(void);

#ifdef __cplusplus
}
#endif

#endif /* YARX_H */
