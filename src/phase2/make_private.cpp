#include "phase2/make_private.hpp"

#include "utilities/error.hpp"

namespace lomvar {

std::vector<Clustering> make_private(const SpaceND&, std::uint64_t, const Centers&, std::size_t) {
  fail("make_private is not available yet");
}

}  // namespace lomvar
