#pragma once
// Window tests: the local AI models offer is answered "Don't ask again" in
// the per-user folder that LOCALAPPDATA names now (nothing when it is not
// an absolute path), so the offer does not open at start-up.
namespace halvoren::testing {
void decline_local_ai_offer();
}
