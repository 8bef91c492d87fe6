/* Small children for task tests; the mode is chosen at build time. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv)
{
#if defined(CHILD_ECHO)
    /* Each argument on a line of its own, bracketed so empty ones show. */
    for (int i = 1; i < argc; ++i)
        printf("[%s]\n", argv[i]);
    fflush(stdout);
    fputs("to stderr\n", stderr);
    return 0;
#elif defined(CHILD_SPAWNER)
    /* Starts a child of its own and names it; with the argument "stubborn"
       that child ignores SIGTERM, while this one obeys it. */
    if (argc > 1 && strcmp(argv[1], "stubborn") == 0)
        signal(SIGTERM, SIG_IGN);
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < 60; ++i)
            sleep(1);
        _exit(0);
    }
    signal(SIGTERM, SIG_DFL);
    printf("grandchild %d\n", (int)pid);
    fflush(stdout);
    for (int i = 0; i < 60; ++i)
        sleep(1);
    return 0;
#else
    (void)argc;
    (void)argv;
#if defined(CHILD_STUBBORN)
    signal(SIGTERM, SIG_IGN);
#endif
    /* Bounded, so a child never outlives a broken test run for long. */
    for (int i = 0; i < 60; ++i)
        sleep(1);
    return 0;
#endif
}
