// The refill mode (not built yet).
#include "die.h"
#include "modes.h"

namespace merkfix {

void refill(const std::string&, const std::string&, const std::string&, const std::string&,
            const std::string&) {
  die("refill: not built yet");
}

}  // namespace merkfix
