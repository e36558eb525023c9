// The node database's image builder, compiled once into these tests (the
// cross-reader text test builds PST images with it).
#include "pst/ndb/tests/image_builder.cpp"  // NOLINT(bugprone-suspicious-include)
