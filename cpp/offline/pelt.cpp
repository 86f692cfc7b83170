#include "offline/pelt.hpp"

namespace lunor {

Status PeltConfig::validate() const {
  LUNOR_TRY(validate_stopping(stopping));
  if (params_per_segment == 0) {
    return LunorError::invalid_input("PeltConfig.params_per_segment must be >= 1; got 0");
  }
  return {};
}

template struct Pelt<CostL2Mean>;
template struct Pelt<CostL1Median>;
template struct Pelt<CostNormalMeanVar>;
template struct Pelt<CostNormalFullCov>;
template struct Pelt<CostCosine>;
template struct Pelt<CostRank>;
template struct Pelt<CostNIGMarginal>;
template struct Pelt<CostAR>;

}  // namespace lunor
