// The docstrings of the members of Lomvar, byte for byte as users read them.
#pragma once

namespace lomvar::docstrings {

// Members documented by the empty string: set_problem_parameters and the properties
// k, privacy_bound, rep_intervals, data and colors.
inline constexpr char kEmpty[] = "";

// The method table stores only a pointer to this text, which stays valid because the array has
// static storage. Adjacent literals are joined by the compiler, so a line ends only where "\n" is
// written.
inline constexpr char kInsertDoc[] =
    "Input:\n"
    "Input: 2d-Array. An array of Datapoints, which are an array of dimension-many floats\n"
    "(Value).\n"
    "A 1d-Array containing a color-label for each datapoint.\n"
    "\n"
    "Creates a MetricSpace with colors.\n"
    "Use execute() to compute a clustering.";

// Indexes count points from 0 in the order of the data property.
inline constexpr char kCentersDoc[] =
    "Returns a list of point-indices. The point corresponding to centers[i] is hence,\n"
    "X[centers[i]]. All points assigned to this center have the label i.";

// No "\n" stands between the two literals, so this is a single line and the space at the end of
// the first one separates the sentences. The spelling is part of the text users read.
inline constexpr char kClusterLabelsDoc[] =
    "Returns the cluster index (0,1,2..,m) for each point. "
    "If a point is not assignet use None instead.";

// Unlike a cluster label, this value is a point index: with centers [7, 2], a point of the second
// cluster has label 1 and assignment 2.
inline constexpr char kAssignmentDoc[] =
    "Returns the center (in form of a point index) for each point. "
    "If a point is not assignet use None instead.";

inline constexpr char kNumberOfCentersDoc[] =
    "Returns the number of centers.";

// Documents a property that has a getter and no setter, so assigning to it from Python fails.
inline constexpr char kRadiusDoc[] =
    "Return the radius of the current cluster.";

inline constexpr char kRunningTimeDoc[] =
    "Return as float specifying the running time of the computation in sec.";

inline constexpr char kSaveClusteringToFileDoc[] =
    "Saves clusterig in txt-file. One line for each cluster.";

// The run options of fit and compute_clustering, without the final line break.
#define LOMVAR_RUN_OPTIONS_DOC \
    "# Optional input as keyword-arguments:\n" \
    "* verbose = 1 (0: silent, 1: brief, 2: verbose)\n" \
    "* thread_count = #cores (specifying the number of threads used for phase 4 and 5)\n" \
    "* phase_2_rerun = True (boolean to indicate whether phase 2 is rerun at the end in order to\n" \
    "obtain the optimal privacy-conserving assignment for the computed centers.)\n" \
    "* phase_5_gonzalez = False: determining whether a colored-based gonzalez is run during\n" \
    "phase 5. This heuristics causes the final centers to be more spread within the same cluster."

// The shared options end without a line break, so the "\n" after the macro closes the last option
// and the next one makes the blank line.
inline constexpr char kFitDoc[] =
    "Executes the algorithm.\n"
    "\n"
    "# Input:\n"
    "* 2d-Array. An array of Datapoints, which are an array of dimension-many floats\n"
    "(Value).\n"
    "* A 1d-Array containing a color-label for each datapoint.\n"
    "\n"
    LOMVAR_RUN_OPTIONS_DOC "\n"
    "\n"
    "First creates a MetricSpace. Then executes the algorithm. Output are saved into the model\n"
    "and can be accessed via model.centers or model.labels.";

// The options close this text, so nothing follows the macro. Editing the macro changes this
// docstring and that of fit together.
inline constexpr char kComputeClusteringDoc[] =
    "Executes the algorithm. Space (created from datapoints and colors) must be set beforehand.\n"
    "\n"
    LOMVAR_RUN_OPTIONS_DOC;

// The axis defaults are plain text here; nothing ties them to the code of plot2d, so a change
// there has to be repeated by hand.
inline constexpr char kPlot2dDoc[] =
    "Plot the clustering into the 2d-plane. Matplotlib must be installed.\n"
    "Optional: Specify the dimension for the x- and y-axes via x_dim and y_dim.\n"
    "Default is x_dim = 0, y_dim = 1.";

// The two attributes named here, assignment and radius, are read-only properties in the type's
// table, so the results are read from the model after the call.
inline constexpr char kPrivateAssignmentByCentersDoc[] =
    "Computes a private assignment for the given list of centers (by point idx).\n"
    "Needs data to be assigned to the model and a clustering problem.\n"
    "Ignores the color data, as well as, k and rep_intervals and only uses data and\n"
    "privacy_bound.\n"
    "The assignment can be accessed by model.assignment and the radius via model.radius.\n"
    "Note that this does not compute a lomvar clustering.";

// The defaults 1000 and 1 repeat the values that load_space_from_file hands to convert_or; change
// both places together.
inline constexpr char kLoadSpaceFromFileDoc[] =
    "Load points and colours from txt-file.\n"
    "Input: file_path to txt-file in which each line represents one point: first the position as\n"
    "float, last entry is the color label as int. Values are separated by ',' (no comma at the\n"
    "end)\n"
    "Optional: expected can be set to the expected number of points to speed up the process.\n"
    "(Default: 1000).\n"
    "Optional: verbose = 1 (0: silent, 1: brief, 2: verbose)";

#undef LOMVAR_RUN_OPTIONS_DOC

}  // namespace lomvar::docstrings
