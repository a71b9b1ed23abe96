// The roots mode (not built yet).
#include "die.h"
#include "modes.h"

namespace merkfix {

void roots(const std::string&) { die("roots: not built yet"); }

}  // namespace merkfix
