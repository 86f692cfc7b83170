/*
 * Explicitly instantiates BinSeg for each cost model the macro lists.
 */
#include "offline/binseg.hpp"

namespace lunor {

LUNOR_FOR_EACH_COST_MODEL(template struct BinSeg)

}  // namespace lunor
