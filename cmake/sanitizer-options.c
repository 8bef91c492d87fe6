/* Linked into every program of the sanitizer build (cmake/Sanitizers.cmake):
 * reports go to files the test run checks, and the checks that are off by
 * default but cheap here are on. */

const char* __asan_default_options(void)
{
    return "log_path=" VEL_SANITIZER_REPORTS ":detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
           ":check_initialization_order=1";
}

const char* __ubsan_default_options(void)
{
    return "log_path=" VEL_SANITIZER_REPORTS ":print_stacktrace=1";
}

/* Leaks of libraries are listed in lsan.supp; a run without leaks writes nothing. */
const char* __lsan_default_options(void)
{
    return "print_suppressions=0:suppressions=" VEL_SANITIZER_SUPPRESSIONS "/lsan.supp";
}
