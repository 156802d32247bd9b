#include "solver/solver.hpp"

#include "utilities/error.hpp"

namespace lomvar {

SolveResult compute_privacy_preserving_representative_k_center(const SpaceND&, const ClusteringProblem&,
                                                               const std::optional<OptionalParameters>&) {
  fail("the solver is not available yet");
}

}  // namespace lomvar
