// The translation unit that compiles the benchmarks' shared precompiled header.
