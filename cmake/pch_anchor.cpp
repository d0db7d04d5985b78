// Compiles the shared precompiled header once; no code of its own.
