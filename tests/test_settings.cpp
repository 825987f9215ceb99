// The target that carries the settings of test code and builds its
// precompiled header; it has no code of its own.
