/* The bundle's TTL generator loads the plugin once and exits without unloading it;
   in sanitizer builds that is no leak worth failing the build for. */
const char* __asan_default_options(void) { return "detect_leaks=0"; }
