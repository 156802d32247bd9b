// The clustering file: UTF-8 text, one line per center in center order, each the
// center's point index, ":", then every assigned point index in increasing order
// followed by ","; lines joined by "\n", no line break after the last one.
//
// How the file reaches its path (devices and FIFOs in place, links followed, an existing
// file replaced atomically or, where it has other names, written in place) is
// write_text_file's; see utilities/file_write.hpp.
#include <string>

#include "clustering/clustering.hpp"
#include "utilities/error.hpp"
#include "utilities/file_write.hpp"

namespace lomvar {

std::string clustering_file_text(const Clustering& clustering) {
  const std::size_t m = clustering.centers.size();
  std::vector<std::vector<std::uint64_t>> members(m);
  for (std::uint64_t p = 0; p < clustering.center_of.size(); ++p) {
    const std::uint64_t j = clustering.center_of[p];
    if (j != kUnassigned) checked_at(members, j).push_back(p);
  }
  std::string text;
  for (std::size_t j = 0; j < m; ++j) {
    text += std::to_string(clustering.centers[j]);
    text += ':';
    for (const std::uint64_t p : members[j]) {
      text += std::to_string(p);
      text += ',';
    }
    text += '\n';
  }
  if (!text.empty()) text.pop_back();
  return text;
}

void Clustering::save_to_file(const std::string& path,
                              const std::function<bool()>& interrupted) const {
  write_text_file(path, clustering_file_text(*this),
                  {.open = "Cannot open file for writing clustering",
                   .write = "Could not write into centers-file"},
                  interrupted);
}

}  // namespace lomvar
