/* Small children for task tests; the mode is chosen at build time. */
#include <signal.h>
#include <stdio.h>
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
