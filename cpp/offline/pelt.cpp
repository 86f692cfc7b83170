#include "offline/pelt.hpp"

namespace lunor {

LUNOR_FOR_EACH_COST_MODEL(LUNOR_INSTANTIATE_DETECTOR, pelt::Search)

}  // namespace lunor
