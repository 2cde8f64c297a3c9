/* Paired whole-process timing. Each round starts every command once, in a
 * shuffled order, so that all commands see the same machine state; the
 * ratio of each command to the first one (the baseline) is taken within the
 * round, and the median over rounds is reported along with the median wall
 * time.
 *
 *   pairrun ROUNDS WARMUP SPEC [RAW]
 *
 * SPEC has one command per line: NAME|STDIN|ARG0 ARG1 ... (STDIN is a file
 * or "-" for /dev/null; arguments are separated by single spaces). Every
 * run must exit with status 0, or the measurement is void. Output, one line
 * per command: NAME, median microseconds, median ratio to the baseline,
 * median minor page faults (the kernel's count for the child, from wait4:
 * the program's own after execve, plus the one or two of the spawn, and
 * independent of the machine's load).
 * RAW, when given, receives every round's times in microseconds: a header
 * of names, then one tab-separated line per round, so that any two commands
 * can be compared round by round. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

enum { MAX_COMMANDS = 16, MAX_ARGS = 32 };

struct command {
    char name[64];
    char input[512];
    char *argv[MAX_ARGS + 1];
    double *seconds;
    double *ratios;
    double *faults;
};

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* One run of c: its wall time in seconds; its minor page faults in *faults. */
static double run_once(const struct command *c, double *faults) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, strcmp(c->input, "-") ? c->input : "/dev/null",
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const double start = now();
    pid_t pid;
    if (posix_spawn(&pid, c->argv[0], &actions, NULL, c->argv, environ) != 0) {
        fprintf(stderr, "pairrun: cannot start %s\n", c->argv[0]);
        exit(1);
    }
    int status;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    const double elapsed = now() - start;
    *faults = (double)usage.ru_minflt;
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "pairrun: %s did not exit with status 0\n", c->name);
        exit(1);
    }
    return elapsed;
}

static int by_value(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double median(double *values, int count) {
    qsort(values, (size_t)count, sizeof *values, by_value);
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

static int read_spec(const char *path, struct command *commands) {
    FILE *spec = fopen(path, "r");
    if (!spec) {
        perror(path);
        exit(1);
    }
    static char lines[MAX_COMMANDS][2048];
    int count = 0;
    while (count < MAX_COMMANDS && fgets(lines[count], sizeof lines[count], spec)) {
        char *line = lines[count];
        line[strcspn(line, "\n")] = '\0';
        if (line[0] == '\0' || line[0] == '#') continue;
        struct command *c = &commands[count];
        char *name = strtok(line, "|"), *input = strtok(NULL, "|"), *args = strtok(NULL, "|");
        if (!name || !input || !args) {
            fprintf(stderr, "pairrun: bad spec line %d\n", count + 1);
            exit(1);
        }
        snprintf(c->name, sizeof c->name, "%s", name);
        snprintf(c->input, sizeof c->input, "%s", input);
        int argc = 0;
        for (char *arg = strtok(args, " "); arg && argc < MAX_ARGS; arg = strtok(NULL, " ")) {
            c->argv[argc++] = arg;
        }
        c->argv[argc] = NULL;
        ++count;
    }
    fclose(spec);
    return count;
}

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: pairrun ROUNDS WARMUP SPEC [RAW]\n");
        return 2;
    }
    const int rounds = atoi(argv[1]), warmup = atoi(argv[2]);
    struct command commands[MAX_COMMANDS];
    const int count = read_spec(argv[3], commands);
    if (rounds < 1 || count < 1) return 2;
    for (int i = 0; i < count; ++i) {
        commands[i].seconds = calloc((size_t)rounds, sizeof(double));
        commands[i].ratios = calloc((size_t)rounds, sizeof(double));
        commands[i].faults = calloc((size_t)rounds, sizeof(double));
    }
    int order[MAX_COMMANDS];
    for (int i = 0; i < count; ++i) order[i] = i;
    srand(1);
    double round_time[MAX_COMMANDS], round_faults[MAX_COMMANDS];
    for (int round = -warmup; round < rounds; ++round) {
        for (int i = count - 1; i > 0; --i) { /* Fisher-Yates, fixed seed */
            const int j = rand() % (i + 1), t = order[i];
            order[i] = order[j];
            order[j] = t;
        }
        for (int k = 0; k < count; ++k) {
            round_time[order[k]] = run_once(&commands[order[k]], &round_faults[order[k]]);
        }
        if (round < 0) continue;
        for (int i = 0; i < count; ++i) {
            commands[i].seconds[round] = round_time[i];
            commands[i].ratios[round] = round_time[i] / round_time[0];
            commands[i].faults[round] = round_faults[i];
        }
    }
    if (argc == 5) {
        FILE *raw = fopen(argv[4], "w");
        if (!raw) {
            perror(argv[4]);
            return 1;
        }
        for (int i = 0; i < count; ++i) fprintf(raw, "%s%s", commands[i].name, i + 1 < count ? "\t" : "\n");
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < count; ++i) {
                fprintf(raw, "%.1f%s", commands[i].seconds[round] * 1e6, i + 1 < count ? "\t" : "\n");
            }
        }
        fclose(raw);
    }
    for (int i = 0; i < count; ++i) {
        printf("%s\t%.1f\t%.2f\t%.0f\n", commands[i].name,
               median(commands[i].seconds, rounds) * 1e6, median(commands[i].ratios, rounds),
               median(commands[i].faults, rounds));
    }
    return 0;
}
