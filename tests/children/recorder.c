/* Stands in for the installer program: writes "run" and then each argument on
   a line of its own to the file that VELTEST_RECORD names. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv)
{
    const char* path = getenv("VELTEST_RECORD");
    FILE* out = path ? fopen(path, "w") : NULL;
    if (!out)
        return 1;
    fputs("run\n", out);
    for (int i = 1; i < argc; ++i)
        fprintf(out, "%s\n", argv[i]);
    return fclose(out) == 0 ? 0 : 1;
}
