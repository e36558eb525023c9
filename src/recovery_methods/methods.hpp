#pragma once
// The carving methods of this build as the recovery run's method table
// (thread index 0..3): the ones built here run; the others keep the
// "DID NOT RUN: this method is not in this build." entry.
//
//   feature.methods = recovery_methods::carving_methods();
#include "src/recovery/contract.hpp"

namespace halvoren::recovery_methods {

recovery::MethodTable carving_methods();

}  // namespace halvoren::recovery_methods
