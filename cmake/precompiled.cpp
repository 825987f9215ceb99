// The target that builds the programs' precompiled header; it has no code of
// its own.
