// Holds no code: the target that builds a family of precompiled headers
// needs one source to build them with.
