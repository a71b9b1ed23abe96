// The walver mode (not built yet).
#include "die.h"
#include "modes.h"

namespace merkfix {

void walver(const std::string&) { die("walver: not built yet"); }

}  // namespace merkfix
