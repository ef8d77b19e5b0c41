// The translation unit that compiles the runtime areas' shared precompiled header.
