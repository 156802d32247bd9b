#include "phase5/phase5.hpp"

#include "utilities/error.hpp"

namespace lomvar {

PhaseFiveResult phase5(const SpaceND&, const ClusteringProblem&, std::vector<std::optional<NewCenters>>,
                       std::vector<Clustering>, std::vector<RootedSpanningTree>, std::size_t, bool) {
  fail("phase5 is not available yet");
}

}  // namespace lomvar
