#include "phase3/algebraic_pushing.hpp"

#include "utilities/error.hpp"

namespace lomvar {

PhaseThreeResult algebraic_pushing(const SpaceND&, const ClusteringProblem&,
                                   const std::vector<Clustering>&) {
  fail("algebraic_pushing is not available yet");
}

}  // namespace lomvar
