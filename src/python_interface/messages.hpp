// Every text the Python module shows of its own: exception messages, the call-shape
// errors of the argument parser, the conversion errors and the plot script. The
// docstrings live in docstrings.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lomvar::messages {

// Model state.
inline constexpr std::string_view kNoSpace =
    "No space defined yet. Run insert(data,colors) or fit(data,colors).";
inline constexpr std::string_view kNoClustering =
    "No clustering computed yet. Run fit(data,colors) or compute_clustering()";
inline constexpr std::string_view kDimensionMismatch = "Dimensions do not fit the data";

// Borrowing and properties.
inline constexpr std::string_view kAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr std::string_view kAlreadyBorrowed = "Already borrowed";
inline constexpr std::string_view kCannotDelete = "can't delete attribute";

// Conversions; `type_name` is the `__name__` of the rejected object's type.
inline constexpr std::string_view kOutOfRangeIntegral =
    "out of range integral type conversion attempted";
std::string not_a_boolean(std::string_view type_name);
std::string not_a_sequence(std::string_view type_name);
std::string not_a_tuple(std::string_view type_name);
std::string not_a_string(std::string_view type_name);
std::string wrong_tuple_length(std::uint64_t length);
inline constexpr std::string_view kNulInPath = "embedded null character in file path";
std::string argument_prefix(std::string_view parameter);

// Call shapes; `full` is "Lomvar.fit()" and the like.
std::string too_many_positional(std::string_view full, std::size_t required, std::size_t maximum,
                                std::size_t given);
std::string multiple_values(std::string_view full, std::string_view name);
std::string unexpected_keyword(std::string_view full, std::string_view name);
std::string keywords_must_be_strings(std::string_view full);
std::string missing_positional(std::string_view full, const std::string_view* names,
                               std::size_t count);

// Internal errors that are not InternalError exceptions of the core.
inline constexpr std::string_view kOutOfMemory = "memory allocation failed";
inline constexpr std::string_view kUnknownFailure = "unknown C++ exception";
inline constexpr std::string_view kNoPythonError = "a failed call left no Python exception set";
inline constexpr std::string_view kUnknownPythonError = "unknown Python exception";
// The line written to standard error before an internal error is raised.
std::string internal_error_report(std::string_view report);

// The plotting script run by plot2d, and the color name of each label modulo 10.
inline constexpr std::string_view kPlotScript =
    "import matplotlib.pyplot as plt\n"
    "fig = plt.figure(figsize=(12,8))\n"
    "plt.scatter(x, y, c = colors)\n"
    "plt.axis('equal')\n"
    "for p in range(0, len(cluster_labels)):\n"
    "    plt.plot([x[p],x[cluster_labels[p]]], [y[p],y[cluster_labels[p]]], c = 'lightgrey', "
    "linewidth = 0.5, zorder = -1.0)\n"
    "plt.scatter(x_centers,y_centers, c = colors_centers, marker = 'x', s = 300, zorder = 1.0)";
static_assert(kPlotScript.size() == 362);
inline constexpr std::string_view kPlotFileName = "<string>";
inline constexpr std::string_view kPlotColorNames[10] = {"k", "r", "g",      "c",    "m",
                                                         "y", "b", "orange", "lime", "pink"};

}  // namespace lomvar::messages
