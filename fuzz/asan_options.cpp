// Linked into every fuzz target. With AddressSanitizer's default quarantine
// of 256 MiB a run spends most of its time mapping fresh pages; a use after
// free within one input is still caught with a small one.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=16";
}
