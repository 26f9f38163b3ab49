/* peakof REPORT PROGRAM ARGS...: runs PROGRAM, writes the peak resident
 * memory of its process (wait4's ru_maxrss, in KiB) into REPORT, and ends
 * with its status (128 + N for signal N). A process of its own, small, so
 * that the peak is the program's: a child keeps across exec the peak of
 * the process it was forked from, here this one's. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
    if (argc < 3)
        return 2;
    const pid_t pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid)
        return 2;
    FILE *report = fopen(argv[1], "w");
    if (!report || fprintf(report, "%ld\n", usage.ru_maxrss) < 0 || fclose(report) != 0)
        return 2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
