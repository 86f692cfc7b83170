/*
 * Explicitly instantiates Pelt for every cost model the macro lists.
 */
#include "offline/pelt.hpp"

namespace lunor {

LUNOR_FOR_EACH_COST_MODEL(template struct Pelt)

}  // namespace lunor
