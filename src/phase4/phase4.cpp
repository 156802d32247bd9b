#include "phase4/phase4.hpp"

#include "utilities/error.hpp"

namespace lomvar {

PhaseFourResult phase4(const SpaceND&, const ClusteringProblem&, std::vector<std::vector<OpeningList>>,
                       const Centers&, std::size_t) {
  fail("phase4 is not available yet");
}

}  // namespace lomvar
