#include "offline/binseg.hpp"

namespace lunor {

template struct BinSeg<CostL2Mean>;
template struct BinSeg<CostL1Median>;
template struct BinSeg<CostNormalMeanVar>;
template struct BinSeg<CostNormalFullCov>;
template struct BinSeg<CostCosine>;
template struct BinSeg<CostRank>;
template struct BinSeg<CostNIGMarginal>;
template struct BinSeg<CostAR>;

}  // namespace lunor
