#include "lomvar_ml_native/read_points.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "lomvar_ml_native/native_errors.hpp"
#include "lomvar_ml_native/python_run.hpp"
#include "python_interface/arguments.hpp"
#include "python_interface/convert.hpp"
#include "python_interface/errors.hpp"
#include "space/space.hpp"
#include "utilities/error.hpp"

namespace lomvar::ml {
namespace {

constexpr std::array kReadParams{Param{"path", ParamKind::required}};
constexpr Signature kRead{"read_points()", kReadParams};

// The errno of opening `path` for reading, 0 when it opens as a file that is no directory.
int open_error(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return errno;
  struct stat status {};
  const bool directory = fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode);
  std::fclose(file);
  return directory ? EISDIR : 0;
}

template <class T>
PyRef bytearray_of(const std::vector<T>& values) {
  return own(PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                           static_cast<Py_ssize_t>(values.size() * sizeof(T))));
}

}  // namespace

PyObject* read_points(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<1>(kRead, args, kwargs);
    const std::string path = convert_argument("path", given[0].get(), to_path);

    int error = 0;
    std::optional<SpaceND> space;
    std::optional<std::string> refused;
    run_released(Callbacks{}, [&] {
      error = open_error(path);
      if (error != 0) return;
      try {
        space = SpaceND::by_file(path, 1000, false);
      } catch (const InternalError& failure) {
        refused = failure.message();
      }
    });
    if (error != 0) {
      errno = error;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, given[0].get());
      throw_python_error();
    }
    if (refused) raise_problem(*refused);

    static_assert(sizeof(std::uint64_t) == sizeof(std::int64_t));
    PyRef coordinates = bytearray_of(space->values);
    PyRef labels = bytearray_of(space->colors);
    PyRef n = count_to_py(space->size());
    PyRef d = count_to_py(space->dim);
    return own(PyTuple_Pack(4, coordinates.get(), labels.get(), n.get(), d.get()));
  });
}

}  // namespace lomvar::ml
