# Rewrites the factory presets' whole-number port values as decimals (7 -> 7.0).
# The framework writes integer and choice parameters as integer literals, which some
# hosts skip when they apply a preset's port values (they take floats only), so their
# controls kept the previous preset's waveforms and modes; a decimal reads as a float
# everywhere. Run in the bundle's folder after the framework has written presets.ttl.
file(READ presets.ttl text)
string(REGEX REPLACE "pset:value (-?[0-9]+) ;" "pset:value \\1.0 ;" text "${text}")
file(WRITE presets.ttl "${text}")
