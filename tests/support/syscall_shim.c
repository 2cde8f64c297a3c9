/* Preloaded into manifest-sign and manifest-install by the tests
 * (LD_PRELOAD) to watch and interrupt them at exact points, with no test
 * hook in the programs themselves.
 *   MV_SHIM_LOG=FILE       appends "fsync PATH", "rename FROM TO",
 *                          "renameat FROM TO" and "flock" per call
 *   MV_SHIM_LOG_INODES=1   also logs "fsync inode N" and, before the
 *                          rename, "renameat inode N": a file made with
 *                          O_TMPFILE keeps no path that /proc would show
 *   MV_SHIM_RAISE=N:SIG    raises signal SIG at the start of the N-th fsync
 *   MV_SHIM_AT=CALL:N:WHEN:SIG
 *                          raises signal SIG before or after (WHEN) the N-th
 *                          call of CALL (fsync, renameat or flock): SIGKILL
 *                          for a crash at that point, SIGSTOP to hold the
 *                          process there until the test sends SIGCONT
 *   MV_SHIM_CHECK_DUMP=1   logs "dumpable D core C" at each fsync: whether
 *                          the process could dump core at that point
 *   MV_SHIM_CREATED=PREFIX:SIG
 *                          raises signal SIG once, right after open or openat
 *                          created a file whose name begins with PREFIX, or
 *                          linkat gave an unnamed file such a name: a signal
 *                          arriving just as a temporary file comes to be
 *                          seen, SIGSTOP to hold the run at that moment
 *   MV_SHIM_NO_TMPFILE=1   makes every open with O_TMPFILE fail with
 *                          EOPNOTSUPP, as on a file system without it
 *   MV_SHIM_SPLIT_READS=MIN
 *                          cuts every second read() of MIN bytes or more to
 *                          half of what it asks for: a short read in the
 *                          middle of a file, as a pipe or a network file
 *                          system gives it
 *   MV_SHIM_AT=closedir:N:after:SIG  also stops after the N-th closedir
 *                          (a directory listed, nothing of it opened yet)
 *   MV_SHIM_LSTAT_FAIL=E:PATH  makes lstat (or fstatat from the working
 *                          directory) of PATH fail with errno E, as a
 *                          32-bit build without large-file support fails
 *                          on a file of 2 GiB or more (EOVERFLOW)
 *   MV_SHIM_NO_OPENAT2=1   makes openat2 (through syscall(), as the programs
 *                          call it) fail with ENOSYS, as under a kernel
 *                          before 5.6 or systemd's RestrictSUIDSGID=yes
 *   MV_SHIM_READ_ONLY=DIR  makes every open or openat that would create a
 *                          file (O_CREAT, O_TMPFILE) in DIR fail with EROFS,
 *                          as a directory that a unit's ProtectSystem=strict
 *                          leaves read-only
 *   MV_SHIM_NO_COPY_FILE_RANGE=E  makes copy_file_range fail with errno E
 *                          (EXDEV: two file systems under a kernel before
 *                          5.3; EOPNOTSUPP, ENOSYS) before it copies anything */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int fsyncs;

/* The signal goes to the process, as a user's kill(1) sends it, not to the
 * calling thread: a program that writes on threads of its own receives
 * interruptions on the one thread that leaves them unblocked. */
static void signalProcess(int signal) {
    kill(getpid(), signal);
}

static void logLine(const char *format, const char *a, const char *b) {
    const char *path = getenv("MV_SHIM_LOG");
    if (path == NULL) return;
    FILE *log = fopen(path, "a");
    if (log == NULL) return;
    fprintf(log, format, a, b);
    fclose(log);
}

/* Raises the signal MV_SHIM_AT asks for at this point, if it asks. */
static void stopPoint(const char *call, int count, const char *when) {
    const char *at = getenv("MV_SHIM_AT");
    char wantedCall[16], wantedWhen[8];
    int wantedCount = 0, signal = 0;
    if (at == NULL ||
        sscanf(at, "%15[^:]:%d:%7[^:]:%d", wantedCall, &wantedCount, wantedWhen, &signal) != 4) {
        return;
    }
    if (strcmp(wantedCall, call) == 0 && wantedCount == count && strcmp(wantedWhen, when) == 0) {
        signalProcess(signal);
    }
}

int fsync(int fd) {
    static int (*real)(int);
    if (real == NULL) *(void **)&real = dlsym(RTLD_NEXT, "fsync"); /* POSIX's own idiom */
    char link[64], target[PATH_MAX] = "?";
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length >= 0) target[length] = '\0';
    logLine("fsync %s%s\n", target, "");
    struct stat synced;
    if (getenv("MV_SHIM_LOG_INODES") != NULL && fstat(fd, &synced) == 0) {
        char inode[32];
        snprintf(inode, sizeof inode, "%llu", (unsigned long long)synced.st_ino);
        logLine("fsync inode %s%s\n", inode, "");
    }
    if (getenv("MV_SHIM_CHECK_DUMP") != NULL) {
        struct rlimit core;
        getrlimit(RLIMIT_CORE, &core);
        char line[64];
        snprintf(line, sizeof line, "dumpable %d core %llu", prctl(PR_GET_DUMPABLE),
                 (unsigned long long)core.rlim_cur);
        logLine("%s%s\n", line, "");
    }
    const int count = __atomic_add_fetch(&fsyncs, 1, __ATOMIC_SEQ_CST); /* threads sync too */
    const char *raise_at = getenv("MV_SHIM_RAISE");
    int at = 0, signal = 0;
    if (raise_at != NULL && sscanf(raise_at, "%d:%d", &at, &signal) == 2 && at == count) {
        signalProcess(signal);
    }
    stopPoint("fsync", count, "before");
    const int result = real(fd);
    stopPoint("fsync", count, "after");
    return result;
}

int renameat(int fromDir, const char *from, int toDir, const char *to) {
    static int (*real)(int, const char *, int, const char *);
    static int calls;
    if (real == NULL) *(void **)&real = dlsym(RTLD_NEXT, "renameat");
    struct stat renamed;
    if (getenv("MV_SHIM_LOG_INODES") != NULL &&
        fstatat(fromDir, from, &renamed, AT_SYMLINK_NOFOLLOW) == 0) {
        char inode[32];
        snprintf(inode, sizeof inode, "%llu", (unsigned long long)renamed.st_ino);
        logLine("renameat inode %s%s\n", inode, "");
    }
    logLine("renameat %s %s\n", from, to);
    stopPoint("renameat", ++calls, "before");
    const int result = real(fromDir, from, toDir, to);
    stopPoint("renameat", calls, "after");
    return result;
}

int flock(int fd, int operation) {
    static int (*real)(int, int);
    static int calls;
    if (real == NULL) *(void **)&real = dlsym(RTLD_NEXT, "flock");
    logLine("flock%s%s\n", "", "");
    stopPoint("flock", ++calls, "before");
    const int result = real(fd, operation);
    stopPoint("flock", calls, "after");
    return result;
}

static int takesMode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

/* Raises the signal MV_SHIM_CREATED asks for, if `name` just came to be
 * and begins with its prefix. */
static void afterNaming(const char *name) {
    static int raised;
    const char *created = getenv("MV_SHIM_CREATED");
    char prefix[64];
    int signal = 0;
    if (raised || created == NULL || sscanf(created, "%63[^:]:%d", prefix, &signal) != 2) return;
    const char *slash = strrchr(name, '/');
    const char *base = slash == NULL ? name : slash + 1;
    if (strncmp(base, prefix, strlen(prefix)) == 0) {
        raised = 1;
        signalProcess(signal);
    }
}

static void afterCreate(int result, int flags, const char *name) {
    if (result >= 0 && (flags & O_CREAT) != 0) afterNaming(name);
}

/* Whether a file made by openat(directory, name) (or the unnamed one of
 * O_TMPFILE, made in the directory `name` names) lands in MV_SHIM_READ_ONLY. */
static int inReadOnly(int directory, const char *name, int flags) {
    const char *readOnly = getenv("MV_SHIM_READ_ONLY");
    if (readOnly == NULL) return 0;
    char where[2 * PATH_MAX + 2];
    if (name[0] == '/') {
        snprintf(where, sizeof where, "%s", name);
    } else if (directory == AT_FDCWD) {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == NULL) return 0;
        snprintf(where, sizeof where, "%s/%s", cwd, name);
    } else {
        char link[64], base[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", directory);
        const ssize_t length = readlink(link, base, sizeof base - 1);
        if (length < 0) return 0;
        base[length] = '\0';
        snprintf(where, sizeof where, "%s/%s", base, name);
    }
    if ((flags & O_TMPFILE) != O_TMPFILE) {
        char *slash = strrchr(where, '/');
        if (slash != NULL) *slash = '\0';
    }
    size_t length = strlen(where);
    while (length > 1 && (where[length - 1] == '/' || (length > 1 && where[length - 1] == '.' &&
                                                        where[length - 2] == '/'))) {
        where[--length] = '\0';
    }
    return strcmp(where, readOnly) == 0;
}

// Under 64-bit file offsets the header names this function openat64, as
// for fstatat below.
int openat(int directory, const char *name, int flags, ...) {
    static int (*real)(int, const char *, int, ...);
#ifdef __USE_FILE_OFFSET64
    if (real == NULL) *(void **)&real = dlsym(RTLD_NEXT, "openat64");
#else
    if (real == NULL) *(void **)&real = dlsym(RTLD_NEXT, "openat");
#endif
    va_list args;
    va_start(args, flags);
    const mode_t mode = takesMode(flags) ? va_arg(args, mode_t) : 0;
    va_end(args);
    if ((flags & O_TMPFILE) == O_TMPFILE && getenv("MV_SHIM_NO_TMPFILE") != NULL) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (takesMode(flags) && inReadOnly(directory, name, flags)) {
        errno = EROFS;
        return -1;
    }
    const int result = real(directory, name, flags, mode);
    afterCreate(result, flags, name);
    return result;
}

int linkat(int fromDir, const char *from, int toDir, const char *to, int flags) {
    static int (*real)(int, const char *, int, const char *, int);
    if (real == NULL) *(void **)&real = dlsym(RTLD_NEXT, "linkat");
    const int result = real(fromDir, from, toDir, to, flags);
    if (result == 0) afterNaming(to);
    return result;
}

ssize_t read(int fd, void *into, size_t size) {
    static ssize_t (*real)(int, void *, size_t);
    static int longReads;
    if (real == NULL) *(void **)&real = dlsym(RTLD_NEXT, "read");
    const char *split = getenv("MV_SHIM_SPLIT_READS");
    const long least = split == NULL ? 0 : atol(split);
    /* Threads hash side by side: the count is shared. */
    if (least > 0 && size >= (size_t)least &&
        __atomic_add_fetch(&longReads, 1, __ATOMIC_SEQ_CST) % 2 == 0) {
        size /= 2;
    }
    return real(fd, into, size);
}

// The C library's open is openat from the working directory.
int open(const char *name, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = takesMode(flags) ? va_arg(args, mode_t) : 0;
    va_end(args);
    return openat(AT_FDCWD, name, flags, mode);
}

int closedir(DIR *listing) {
    static int (*real)(DIR *);
    static int calls;
    if (real == NULL) *(void **)&real = dlsym(RTLD_NEXT, "closedir");
    const int result = real(listing);
    stopPoint("closedir", ++calls, "after");
    return result;
}

int rename(const char *from, const char *to) {
    static int (*real)(const char *, const char *);
    if (real == NULL) *(void **)&real = dlsym(RTLD_NEXT, "rename");
    logLine("rename %s %s\n", from, to);
    return real(from, to);
}

// Whether MV_SHIM_LSTAT_FAIL names `path`; then errno is set to its error.
static int failsToExamine(const char *path) {
    const char *fail = getenv("MV_SHIM_LSTAT_FAIL");
    int error = 0, at = 0;
    if (fail != NULL && sscanf(fail, "%d:%n", &error, &at) == 1 && at > 0 &&
        strcmp(fail + at, path) == 0) {
        errno = error;
        return 1;
    }
    return 0;
}

int lstat(const char *path, struct stat *info) {
    static int (*real)(const char *, struct stat *);
    if (real == NULL) *(void **)&real = dlsym(RTLD_NEXT, "lstat");
    return failsToExamine(path) ? -1 : real(path, info);
}

// Under 64-bit file offsets the header names this function fstatat64, and
// the real one is looked up under that name too.
int fstatat(int directory, const char *path, struct stat *info, int flags) {
    static int (*real)(int, const char *, struct stat *, int);
#ifdef __USE_FILE_OFFSET64
    if (real == NULL) *(void **)&real = dlsym(RTLD_NEXT, "fstatat64");
#else
    if (real == NULL) *(void **)&real = dlsym(RTLD_NEXT, "fstatat");
#endif
    if (directory == AT_FDCWD && failsToExamine(path)) return -1;
    return real(directory, path, info, flags);
}

// The C library has no openat2 of its own: the programs reach it through
// syscall(), whose arguments are passed on as the six registers it takes.
long syscall(long number, ...) {
    static long (*real)(long, ...);
    if (real == NULL) *(void **)&real = dlsym(RTLD_NEXT, "syscall");
    va_list args;
    va_start(args, number);
    long a[6];
    for (int i = 0; i < 6; ++i) a[i] = va_arg(args, long);
    va_end(args);
    if (number == SYS_openat2 && getenv("MV_SHIM_NO_OPENAT2") != NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

ssize_t copy_file_range(int in, off_t *inOffset, int out, off_t *outOffset, size_t length,
                        unsigned int flags) {
    static ssize_t (*real)(int, off_t *, int, off_t *, size_t, unsigned int);
    if (real == NULL) *(void **)&real = dlsym(RTLD_NEXT, "copy_file_range");
    const char *refused = getenv("MV_SHIM_NO_COPY_FILE_RANGE");
    if (refused != NULL) {
        errno = atoi(refused);
        return -1;
    }
    return real(in, inOffset, out, outOffset, length, flags);
}
