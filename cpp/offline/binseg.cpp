#include "offline/binseg.hpp"

namespace lunor {

LUNOR_FOR_EACH_COST_MODEL(LUNOR_INSTANTIATE_DETECTOR, binseg::Search)

}  // namespace lunor
